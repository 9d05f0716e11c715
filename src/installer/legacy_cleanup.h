// Remains of the installation under the product's former name.
#pragma once

namespace corvane::installer {

// Removes what an installation under the product's former name
// ("lumoret-monitor") left in the user's home: menu entry, desktop shortcut
// (in the desktop folder that resolves now), command link, and always the
// folder legacyInstalledDirectory() names. Best effort.
void removeLegacyLinuxInstallation();

}  // namespace corvane::installer
