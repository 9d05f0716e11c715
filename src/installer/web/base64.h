// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

namespace corvane::installer::web {

std::string base64Encode(std::string_view data);

}  // namespace corvane::installer::web
