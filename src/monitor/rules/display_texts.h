// How the agent writes figures for the user, in Brazilian Portuguese; the
// page writes them the same way (durations never in decimal minutes, one
// decimal for temperatures, the hashrate unit stepping at 1000).
#pragma once

#include <cstdint>
#include <string>

namespace corvane::monitor::rules {

// "42 s", "1 min 20 s", "5 min", "2 h 05 min", "3 d 04 h"; a negative
// duration (a clock set back) reads "0 s".
std::string durationText(std::int64_t seconds);

// "72,0 °C".
std::string celsiusText(double celsius);

// The largest unit that keeps the figure at or above 1; two decimals under
// 10, one under 100, none above: "9,87 TH/s", "98,7 TH/s", "987 TH/s",
// "1,23 PH/s".
std::string hashrateText(double hashesPerSecond);

// "80%", "82,5%": at most one decimal, none when whole.
std::string percentText(double percent);

}  // namespace corvane::monitor::rules
