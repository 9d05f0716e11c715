#include "installer/desktop_shortcuts.h"

namespace corvane::installer {
// Minimal until the desktop-integration work lands.
Error createLinuxDesktopShortcuts() { return {}; }
void removeLinuxDesktopShortcuts() {}
}  // namespace corvane::installer
