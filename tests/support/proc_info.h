// What /proc says of a process: its state and parentage, its children, and
// its memory, for tests that follow the programs they start.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::testing {

// The fields of /proc/<pid>/stat after the program name.
struct ProcStat {
    char state = 0;  // R, S, Z...
    pid_t parent = -1;
    pid_t group = -1;  // process group
    pid_t session = -1;
};

// Nothing once the process is gone (reaped) or the file does not parse.
std::optional<ProcStat> procStat(pid_t pid);

// The processes whose parent is `parent`, running or ended and not yet reaped.
std::vector<pid_t> childrenOf(pid_t parent);

// A memory figure of /proc/<pid>/status in KiB ("VmRSS": resident now,
// "VmHWM": the most it has been resident); nothing once the process ended.
std::optional<long> memoryKiB(pid_t pid, std::string_view field);

}  // namespace corvane::testing
