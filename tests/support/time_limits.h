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

// Whether this build's memory figures say anything about the program's own
// use: AddressSanitizer holds freed blocks in quarantine and pads every
// block, ThreadSanitizer keeps shadow memory, so a bound on resident memory
// growth holds only in a build without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

}  // namespace corvane::testing
