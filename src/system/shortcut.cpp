#include "system/shortcut.h"

namespace corvane::system {
// Minimal until the desktop-integration work lands.
Error CreateDesktopShortcut(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
Error createLinuxShortcutsInHome(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
}  // namespace corvane::system
