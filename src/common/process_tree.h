// Looking at other processes through /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace corvane::process {

// Every process whose chain of parents leads to `root` (children,
// grandchildren...), as /proc shows them at the moment of the call.
std::vector<pid_t> descendantsOf(pid_t root);

// True when `pid` no longer runs: gone, or a zombie waiting to be reaped.
bool hasEnded(pid_t pid);

}  // namespace corvane::process
