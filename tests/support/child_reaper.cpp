/*
 * Collects ended children of the test process by polling, and kills those that remain on
 * destruction.
 */
#include "child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "proc_info.h"

namespace corvane::testing {

ChildReaper::ChildReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

ChildReaper::~ChildReaper() { killAll(); }

std::vector<pid_t> ChildReaper::children() const { return childrenOf(::getpid()); }

bool ChildReaper::waitAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asks for any child: a positive result may be followed by more, so the loop goes on
        // without sleeping, and 0 means that some still run.
        const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;  // no children left
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildReaper::killAll() {
    // Killed children stay as zombies until waitAll collects them, for at most five seconds.
    for (const pid_t pid : children()) ::kill(pid, SIGKILL);
    (void)waitAll(std::chrono::seconds(5));
}

}  // namespace corvane::testing
