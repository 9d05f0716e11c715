#include "monitor/rules/hashrate_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace corvane::monitor::rules {
namespace {

using namespace std::chrono_literals;
using Clock = HashrateWindow::Clock;

// A whole minute, so that minute buckets line up with the sample times.
const Clock::time_point t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

TEST(HashrateWindow, RecentMeanWaitsForFifteenMinutesOfReadingsAndForgetsOlderOnes) {
    HashrateWindow window;
    for (int minute = 0; minute < 15; ++minute) {
        window.add(t0 + std::chrono::minutes(minute), 100, true);
        EXPECT_EQ(window.recentMean(t0 + std::chrono::minutes(minute)), std::nullopt) << minute;
    }
    EXPECT_EQ(window.recentMean(t0 + 15min), 100);

    // Twenty minutes at 40 push the first fifteen out entirely.
    for (int minute = 15; minute < 35; ++minute) window.add(t0 + std::chrono::minutes(minute), 40, true);
    EXPECT_EQ(window.recentMean(t0 + 34min), 40);

    // Half the window at 100: the mean weighs every reading alike.
    for (int minute = 35; minute < 42; ++minute) {
        window.add(t0 + std::chrono::minutes(minute), 100, true);
        window.add(t0 + std::chrono::minutes(minute) + 30s, 100, true);
    }
    EXPECT_NEAR(*window.recentMean(t0 + 42min), (14 * 100.0 + 7 * 40.0) / 21, 1e-3);

    // Nothing read for a quarter of an hour: no mean.
    EXPECT_EQ(window.recentMean(t0 + 60min), std::nullopt);
}

TEST(HashrateWindow, DayMedianIsKeptOnlyOnRequestFromClosedMinuteMeans) {
    HashrateWindow window;
    window.add(t0, 100, true);
    window.keepDayMedian();
    window.add(t0 + 1min, 100, true);
    EXPECT_EQ(window.dayMedian(), std::nullopt);  // its first minute is still open

    // Two readings make one minute's mean.
    window.add(t0 + 2min, 10, true);
    window.add(t0 + 2min + 30s, 30, true);
    EXPECT_EQ(window.dayMedian(), 100);  // only minute 1 closed (minute 0 came before the request)
    window.add(t0 + 3min, 20, true);
    EXPECT_EQ(window.dayMedian(), 60);  // {100, 20}: the mean of the middle two

    window.add(t0 + 4min, 1000, false);  // a start-up reading: not for the median
    window.add(t0 + 5min, 20, true);
    EXPECT_EQ(window.dayMedian(), 20);  // {100, 20, 20}
}

TEST(HashrateWindow, DayMedianCoversTheLast1440MinuteMeans) {
    HashrateWindow window;
    window.keepDayMedian();
    int minute = 0;
    for (; minute < 1440; ++minute) window.add(t0 + std::chrono::minutes(minute), 100, true);
    for (int i = 0; i < 721; ++i, ++minute) window.add(t0 + std::chrono::minutes(minute), 50, true);
    EXPECT_EQ(window.dayMedian(), 75);  // the ring: 720 minutes at 100, 720 at 50 (the newest still open)
    window.add(t0 + std::chrono::minutes(minute), 50, true);
    EXPECT_EQ(window.dayMedian(), 50);
}

// The history's minutes may arrive after this run's first readings: they
// join the recent mean and the day's median without cutting the minute
// being summed in two.
TEST(HashrateWindow, MinutesRestoredAfterTheFirstReadingsLeaveTheirMinuteWhole) {
    HashrateWindow window;
    window.keepDayMedian();
    window.add(t0, 10, true);
    window.restoreMinute(t0 - 15min, 100, 1);
    window.restoreMinute(t0 - 5min, 100, 1);
    window.add(t0 + 20s, 70, true);
    window.add(t0 + 40s, 40, true);
    window.add(t0 + 60s, 1000, true);  // ends the minute: its mean is 40
    // The minutes 100, 100 and 40; the first minute cut in two would give
    // 10, 100, 100 and 55, whose median is 77.5.
    EXPECT_EQ(window.dayMedian(), 100);
    // The last 15 minutes: (100 + 10 + 70 + 40 + 1000) / 5.
    EXPECT_EQ(window.recentMean(t0 + 60s), 244);
}

}  // namespace
}  // namespace corvane::monitor::rules
