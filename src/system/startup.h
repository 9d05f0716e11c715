// Starting a program with the user's session: an XDG autostart entry and a
// systemd user unit.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::system {

// Registers (`enabled`) or unregisters the monitor at `exePath` in the user's
// configuration folder (or ~/.config when that cannot be used).
Error EnsureStartWithSystem(bool enabled, std::string_view exePath);

// The same for a given configuration folder.
Error ensureStartWithSystemInDir(std::string_view configDir, bool enabled, std::string_view exePath);

}  // namespace corvane::system
