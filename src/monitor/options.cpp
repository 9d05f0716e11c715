/*
 * Turns the agent's launch arguments and one textual override into settings, falling back to
 * defaults instead of reporting errors.
 */
#include "monitor/options.h"

#include <charconv>
#include <string_view>

namespace corvane::monitor {

Options parseOptions(std::span<const char* const> args) {
    Options options;
    for (const char* raw : args) {
        if (raw == nullptr) continue;
        const std::string_view arg(raw);
        if (arg == "--tray") {
            options.tray = true;
        } else if (arg == "--startup") {
            options.startup = true;
        } else if (arg == "--no-browser") {
            options.openBrowser = false;
        }
    }
    return options;
}

std::chrono::milliseconds historyFlushPeriod(const char* value) {
    if (value == nullptr) return kHistoryFlushPeriod;
    const std::string_view text(value);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // from_chars skips no leading space and stops at the first character that is no digit, so
    // "250ms" leaves end short of the text and, like "5" or an overflow, gives the default; "250"
    // gives 250 ms.
    if (ec != std::errc() || end != text.data() + text.size() || ms < 10 || ms > kHistoryFlushPeriod.count()) {
        return kHistoryFlushPeriod;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace corvane::monitor
