// The monitor's systemd user unit, shared by the two places that write it,
// and the way both talk to systemctl.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::system {

inline constexpr std::string_view kMonitorUnitName = "corvane-monitor.service";

// configDir/systemd/user and the unit file in it.
std::string systemdUserUnitDir(std::string_view configDir);
std::string systemdUserUnitPath(std::string_view configDir);

// The unit text. `execArg` follows "ExecStart=" exactly as given: the caller
// decides how the executable's path is quoted.
std::string formatMonitorUnit(std::string_view execArg);

// Looks systemctl up on PATH once, then runs it with each argument list in
// turn, waiting for each. Nothing runs when it is not found; exit statuses
// are ignored.
void runSystemctl(std::initializer_list<std::vector<std::string>> commands);

}  // namespace corvane::system
