/*
 * Turns durations, temperatures, hashrates and percentages into short Brazilian Portuguese texts.
 * The functions for fractional figures choose how many decimals to show and leave the comma to one
 * shared helper, while durations use integer arithmetic alone. Nothing here keeps state, so the
 * functions can be called in any order.
 */
#include "monitor/rules/display_texts.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace corvane::monitor::rules {
namespace {

std::string decimal(double value, int decimals) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text(buffer);
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

std::string twoDigits(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string durationText(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return std::to_string(seconds) + " s";
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60) {
        const std::int64_t rest = seconds % 60;
        return std::to_string(minutes) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
    }
    const std::int64_t hours = minutes / 60;
    if (hours < 24) {
        const std::int64_t rest = minutes % 60;
        return std::to_string(hours) + " h" + (rest ? " " + twoDigits(rest) + " min" : "");
    }
    // From a full day on the minutes are dropped: 90,061 seconds are 1,501 minutes, then 25 hours,
    // and read "1 d 01 h".
    const std::int64_t rest = hours % 24;
    return std::to_string(hours / 24) + " d" + (rest ? " " + twoDigits(rest) + " h" : "");
}

std::string celsiusText(double celsius) { return decimal(celsius, 1) + " °C"; }

std::string hashrateText(double hashesPerSecond) {
    static constexpr const char* kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s", "ZH/s"};
    // Infinity, NaN and negative figures all read "0,00 H/s".
    if (!std::isfinite(hashesPerSecond) || hashesPerSecond < 0) hashesPerSecond = 0;
    std::size_t unit = 0;
    double value = hashesPerSecond;
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    // Rounding may carry the figure past a step: 9,996 reads "10,0",
    // 999,6 "1,00" of the next unit.
    const auto roundedAt = [&value](int places) {
        const double factor = std::pow(10.0, places);
        return std::round(value * factor) / factor;
    };
    int places = value < 10 ? 2 : value < 100 ? 1 : 0;
    if (places == 2 && roundedAt(2) >= 10) places = 1;
    // Follows the check for two places, so a figure is tested again with the places it has left:
    // 99,96 goes from one place to none and reads "100".
    if (places == 1 && roundedAt(1) >= 100) places = 0;
    // The last unit has no next step, so 999,6 ZH/s reads "1000 ZH/s".
    if (places == 0 && roundedAt(0) >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
        places = 2;
    }
    return decimal(value, places) + " " + kUnits[unit];
}

std::string percentText(double percent) {
    // Rounded before the test for a whole number, so 79.96 reads "80%" and not "80,0%".
    const double tenths = std::round(percent * 10) / 10;
    return decimal(tenths, tenths == std::floor(tenths) ? 0 : 1) + "%";
}

}  // namespace corvane::monitor::rules
