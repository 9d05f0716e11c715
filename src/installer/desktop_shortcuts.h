// The monitor's own menu entry and desktop shortcut.
#pragma once

#include "common/error.h"

namespace corvane::installer {

// Creates both files for the installed monitor, then rewrites the menu entry
// with the uninstall action. Returns CreateDesktopShortcut's error unchanged.
Error createLinuxDesktopShortcuts();

// Removes the menu entry and the desktop copy; best effort.
void removeLinuxDesktopShortcuts();

}  // namespace corvane::installer
