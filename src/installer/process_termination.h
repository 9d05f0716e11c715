// Stopping running copies of a program by name through /proc.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace corvane::installer {

// Asks every matching process (other than process 1 and ourselves) to end,
// waits up to 1.5 s, then kills those still running. Reports nothing.
void terminateProcessByName(std::string_view exeName);

// True when process `pid` runs a program named `exeName` (case-insensitive),
// judged by its exe link, else by its command name.
bool matchesProcessName(pid_t pid, std::string_view exeName);

}  // namespace corvane::installer
