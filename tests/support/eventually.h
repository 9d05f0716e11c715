// Waiting in tests for something that another thread or process brings
// about a moment later.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Checks `condition` every `interval` until it holds (true) or `limit` has
// passed (false); a last check follows the limit.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace corvane::testing
