// Limits on how long the program under test may take. A sanitizer build
// runs it several times slower, so its test presets widen every such limit
// by CORVANE_TEST_TIME_SCALE (a whole number, 1 when unset); the limits a
// test states are those of the real, optimised build.
#pragma once

#include <chrono>
#include <cstdlib>

namespace corvane::testing {

inline long timeScale() {
    static const long scale = [] {
        const char* text = std::getenv("CORVANE_TEST_TIME_SCALE");
        const long value = text == nullptr ? 1 : std::strtol(text, nullptr, 10);
        return value >= 1 ? value : 1;
    }();
    return scale;
}

inline std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit) { return limit * timeScale(); }

}  // namespace corvane::testing
