// The monitor's systemd user unit on its own, best effort: nothing here
// reports a failure. Both do nothing when the user configuration folder
// cannot be found or is blank.
#pragma once

#include <string_view>

namespace corvane::installer {

// Writes the unit for `exePath` (put between double quotes as it is) and asks
// systemd to reload and enable it.
void configureSystemdUserService(std::string_view exePath);

// Disables and stops the unit, deletes it and asks systemd to reload.
void removeSystemdUserService();

}  // namespace corvane::installer
