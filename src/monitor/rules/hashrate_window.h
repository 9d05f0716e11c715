// The hashrate figures the hashrateLow rule compares, kept small enough for
// thousands of devices: the mean of the last 15 minutes from one sum per
// minute (under 200 bytes), and, only for a miner whose firmware states no
// expected hashrate, the median of its last 1,440 minute means (24 hours of
// running; about 6 KiB, allocated on first use).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::monitor::rules {

class HashrateWindow {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::minutes kRecent{15};
    static constexpr std::size_t kDayMinutes = 1440;

    HashrateWindow();
    ~HashrateWindow();
    HashrateWindow(HashrateWindow&&) noexcept;
    HashrateWindow& operator=(HashrateWindow&&) noexcept;

    // One reading in H/s. `forMedian` false keeps it out of the day's median
    // (a miner ramping up after its start is not its normal self).
    void add(Clock::time_point at, double hashesPerSecond, bool forMedian);

    // The mean of the readings of the last 15 minutes up to `now`; nothing
    // until the first reading is 15 minutes old, or when none is that recent.
    std::optional<double> recentMean(Clock::time_point now) const;

    // A minute's mean read back from elsewhere (the history after a
    // restart), of a minute before this window's first reading, which may
    // have come already (the history is read beside the polls): it counts
    // for the recent mean as `readings` readings of that value (the polls of
    // a minute), and for the day's median like a minute of readings.
    void restoreMinute(Clock::time_point minute, double hashesPerSecond, std::uint16_t readings);

    // Starts keeping the minute means for the day's median (idempotent).
    void keepDayMedian();
    // The median of the minute means kept so far (the current minute once
    // it has ended); nothing before the first full minute.
    std::optional<double> dayMedian() const;

private:
    struct Minute {
        std::int32_t index = -1;  // minutes since the epoch
        std::uint16_t count = 0;
        float sum = 0;
    };
    struct Day;

    std::array<Minute, 15> minutes_{};
    std::optional<Clock::time_point> firstAt_;
    std::unique_ptr<Day> day_;
};

}  // namespace corvane::monitor::rules
