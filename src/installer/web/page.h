// The installer page: the embedded template filled in, and the bridge script
// that ties it to the installer's HTTP API.
#pragma once

#include <string>
#include <string_view>

namespace corvane::installer::web {

// The template with the logo (base64), the version and the platform label.
std::string renderInstallerHTML();

// The page with the bridge script, carrying `token`, right before the first
// "</body>".
std::string renderInstallerWebBridgeHTML(std::string_view token);

// `value` as a JSON string literal, quotes included, with <, > and & escaped
// as \u003c, \u003e and \u0026; "\"\"" when it cannot be encoded.
std::string jsString(std::string_view value);

}  // namespace corvane::installer::web
