// What one browser session shares between its routes, its install worker,
// its browser watcher and its supervising loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "installer/progress.h"
#include "installer/web/status.h"

namespace corvane::installer::web {

using Clock = std::chrono::steady_clock;

// The session's deadlines and delays; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds tick{500};           // period of the supervising loop
    std::chrono::milliseconds noClient{8000};      // page never requested: give up
    std::chrono::milliseconds heartbeat{4000};     // page silent while no install runs: done
    std::chrono::milliseconds watcherDelay{300};   // browser ended -> finishSession
    std::chrono::milliseconds finishDelay{120};    // finish/close answered -> finishSession
    std::chrono::milliseconds shutdownGrace{2000}; // requests in progress at shutdown
    std::chrono::milliseconds readHeader{5000};    // HTTP read-header time-out
};

using InstallFunction = std::function<Error(const ProgressReporter&)>;

class SessionState {
public:
    SessionState(std::string token, SessionTimings timings, InstallFunction install);

    const std::string token;
    const SessionTimings timings;
    const InstallFunction install;  // the install sequence the worker runs

    // The one lock: guards status, lastHeartbeat and clientSeen.
    mutable std::shared_mutex mu;
    linuxInstallerStatus status;
    Clock::time_point lastHeartbeat;
    bool clientSeen = false;

    // Closes the done signal; only the first call of any thread has an effect.
    void finishSession();
    // Starts a task of its own that calls finishSession after `delay`.
    static void finishSessionLater(std::shared_ptr<SessionState> state, std::chrono::milliseconds delay);
    // Waits for the done signal until `deadline`; true when it is closed.
    bool waitDone(Clock::time_point deadline) const;

private:
    std::atomic<bool> closed_{false};
    std::promise<void> done_;
    std::shared_future<void> doneFuture_;
};

}  // namespace corvane::installer::web
