#include "system/desktop_entry.h"

namespace corvane::system {
// Minimal until the desktop-integration work lands.
std::string FormatDesktopEntry(std::string_view, std::string_view, std::string_view, std::string_view, bool) { return {}; }
std::string sanitizeDesktopField(std::string_view value, std::string_view) { return std::string(value); }
std::string quoteDesktopExecArg(std::string_view value) { return "\"" + std::string(value) + "\""; }
std::string ResolveLinuxDesktopDir(std::string_view, std::string_view) { return {}; }
}  // namespace corvane::system
