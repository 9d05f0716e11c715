// Read-only resources placed into the installer's executable when it is
// built. The views point straight into the executable's image: nothing is
// copied to read them.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::resources {

inline constexpr std::string_view installerVersion = "1.0.9";

// The product logo: a 120 x 120 RGBA PNG.
std::string_view uiLogo();

// The installer page template (UTF-8 HTML with {{LOGO}} and {{VERSION}}).
std::string_view uiTemplate();

// A file of the embedded "payload" tree by its path inside the tree, such as
// "payload/corvane-monitor"; fails when the tree holds no such file.
Expected<std::string_view> readPayloadFile(std::string_view path);

}  // namespace corvane::resources
