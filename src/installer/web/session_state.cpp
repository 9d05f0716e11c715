/*
 * Implements the session's end signal: a promise fulfilled once, by whichever thread finishes
 * first, and awaited by the supervising loop through a shared future.
 */
#include "installer/web/session_state.h"

#include <thread>

namespace corvane::installer::web {

SessionState::SessionState(std::string token_, SessionTimings timings_, InstallFunction install_)
    : token(std::move(token_)),
      timings(timings_),
      install(std::move(install_)),
      lastHeartbeat(Clock::now()),
      doneFuture_(done_.get_future().share()) {}

void SessionState::finishSession() {
    // A second set_value would throw, so the exchange lets one caller through.
    if (!closed_.exchange(true)) done_.set_value();
}

void SessionState::finishSessionLater(std::shared_ptr<SessionState> state, std::chrono::milliseconds delay) {
    try {
        // The captured pointer keeps the state alive through the delay, even if the session has
        // returned.
        std::thread([state, delay] {
            std::this_thread::sleep_for(delay);
            state->finishSession();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: end the session now rather than never.
        state->finishSession();
    }
}

bool SessionState::waitDone(Clock::time_point deadline) const {
    return doneFuture_.wait_until(deadline) == std::future_status::ready;
}

}  // namespace corvane::installer::web
