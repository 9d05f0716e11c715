/*
 * Formats a time point as UTC text.
 */
#include "monitor/web/rfc3339.h"

#include <ctime>

namespace corvane::monitor::web {

std::string rfc3339(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past even before 1970: half a second before the epoch gives
    // 23:59:59, not 00:00:00.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

}  // namespace corvane::monitor::web
