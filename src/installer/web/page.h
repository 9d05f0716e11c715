// The installer page: the embedded template filled in, and the bridge script
// that ties it to the installer's HTTP API.
#pragma once

#include <string>
#include <string_view>

namespace corvane::installer::web {

// The template with the logo (base64), the version, the platform label and
// the addresses of the legal pages. Rendered anew on every call.
std::string renderInstallerHTML();

// The page with the bridge script, carrying `token`, right before the first
// "</body>".
std::string renderInstallerWebBridgeHTML(std::string_view token);

// `page` with the bridge script for `token` put in place of its first
// "</body>" (followed by "\n</body>"); unchanged when it has none.
std::string injectBridgeScript(std::string page, std::string_view token);

// `value` as a JSON string literal, quotes included, with <, > and & escaped
// as \u003c, \u003e and \u0026; "\"\"" when it cannot be encoded.
std::string jsString(std::string_view value);

}  // namespace corvane::installer::web
