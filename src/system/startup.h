// Starting the monitor with the user's session: an XDG autostart entry and a
// systemd user unit, switched on or off together.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::system {

// Registers (`enabled`) or unregisters the monitor at `exePath` in the user's
// configuration folder, or in ~/.config when that cannot be used. Fails by
// itself only with "localizar pasta de configuracao: %w" when neither folder
// can be found; otherwise returns what ensureStartWithSystemInDir returns.
Error EnsureStartWithSystem(bool enabled, std::string_view exePath);

// The same for a given configuration folder. Registering fails on an empty
// or relative path and when the autostart entry cannot be written; the unit
// and systemctl are best effort. Unregistering fails only when an autostart
// entry exists but cannot be deleted (that error unchanged).
Error ensureStartWithSystemInDir(std::string_view configDir, bool enabled, std::string_view exePath);

}  // namespace corvane::system
