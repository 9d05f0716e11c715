// The product website's two legal pages, fixed when the installer is built.
#pragma once

#include <string_view>

namespace corvane::installer {

std::string_view termsURL();    // https://<host>/termos
std::string_view privacyURL();  // https://<host>/privacidade

}  // namespace corvane::installer
