// Keeps hold of the programs a process-level test starts, including detached
// ones (the uninstaller's cleanup copy, the started agent) whose parent ends
// before they do: the test process adopts them, waits for them and kills
// whatever is left when it is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace corvane::testing {

class ChildReaper {
public:
    ChildReaper();   // makes this process the adopter of orphaned descendants
    ~ChildReaper();  // kills and reaps every child still there
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Reaps children until none is left; false when some still run at the deadline.
    bool waitAll(std::chrono::milliseconds timeout);
    // Children of this process, running or not yet reaped.
    std::vector<pid_t> children() const;
    void killAll();
};

}  // namespace corvane::testing
