// Stopping running copies of a program by name through /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::installer {

// Asks every matching process (other than process 1 and ourselves) to end
// with SIGTERM, waits up to 1.5 s on the monotonic clock, polling every
// 100 ms, then sends SIGKILL to those still running. Only the processes of
// one listing of /proc, taken at the start, are considered. Reports nothing.
void terminateProcessByName(std::string_view exeName);

// True when process `pid` runs a program named `exeName` (simple case
// folding): the last element of its exe link (without a " (deleted)"
// marker), else its command name. False when neither can be read.
bool matchesProcessName(pid_t pid, std::string_view exeName);

// The process ids we may signal among the entries of `procDir`: folders whose
// name is a decimal number above 1 other than `selfPid`, in the byte order of
// their names. Empty when the folder cannot be listed.
std::vector<pid_t> listSignalCandidates(const std::string& procDir, pid_t selfPid);

}  // namespace corvane::installer
