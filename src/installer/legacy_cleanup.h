#pragma once

namespace corvane::installer {

// Removes what an installation under the product's former name left in the
// user's home: menu entry, desktop shortcut, command link, installation
// folder. Best effort.
void removeLegacyLinuxInstallation();

}  // namespace corvane::installer
