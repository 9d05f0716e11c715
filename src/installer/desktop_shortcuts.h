// The monitor's own menu entry and desktop shortcut.
#pragma once

#include "common/error.h"

namespace corvane::installer {

// Creates both files for the installed monitor through CreateDesktopShortcut,
// then rewrites the menu entry with the installer's own text: the paths put
// between double quotes as they are, and the uninstall action always present.
// Returns CreateDesktopShortcut's error unchanged; the rewrite is best effort.
Error createLinuxDesktopShortcuts();

// Removes the menu entry and the desktop copy from the desktop folder that
// resolves now; best effort, folders stay.
void removeLinuxDesktopShortcuts();

}  // namespace corvane::installer
