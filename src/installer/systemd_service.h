// The monitor's systemd user unit, best effort.
#pragma once

#include <string_view>

namespace corvane::installer {

// Writes the unit for `exePath` and asks systemd to reload and enable it.
void configureSystemdUserService(std::string_view exePath);

// Disables and stops the unit, deletes it and asks systemd to reload.
void removeSystemdUserService();

}  // namespace corvane::installer
