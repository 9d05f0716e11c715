/*
 * Averages hashrate readings over two spans: a fixed ring of per-minute sums gives the recent
 * mean, and an optional day part collects finished minute means for a median. A reading goes into
 * the ring and, once the day part exists, may also join its open minute, which becomes a mean when
 * a reading of another minute arrives. Restored history enters both by its own path. Nothing here
 * locks, so concurrent calls on one window need synchronisation outside.
 */
#include "monitor/rules/hashrate_window.h"

#include <algorithm>
#include <vector>

namespace corvane::monitor::rules {
namespace {

std::int32_t minuteOf(std::chrono::system_clock::time_point at) {
    return static_cast<std::int32_t>(std::chrono::floor<std::chrono::minutes>(at.time_since_epoch()).count());
}

}  // namespace

struct HashrateWindow::Day {
    std::vector<float> means;  // ring of minute means, oldest overwritten first
    std::size_t next = 0;
    Minute open;               // the minute being summed
    std::optional<double> median;
    bool settled = true;       // median is that of means

    void close() {
        // A minute without readings adds no mean, which also keeps the division below from a zero
        // count.
        if (open.count == 0) return;
        push(open.sum / static_cast<float>(open.count));
        open = Minute{};
        settle();
    }

    void push(float mean) {
        // While the ring fills, next stays 0, which is where the oldest mean sits once it is full.
        if (means.size() < kDayMinutes) {
            means.push_back(mean);
        } else {
            means[next] = mean;
            next = (next + 1) % kDayMinutes;
        }
        settled = false;
    }

    // Once a minute per device, so a sort-free selection on a scratch copy
    // is cheap enough even for thousands of devices; a day read back from
    // the history settles once, not once a minute.
    void settle() {
        if (settled) return;
        settled = true;
        thread_local std::vector<float> scratch;
        scratch.assign(means.begin(), means.end());
        // Only push() clears settled, so there is at least one mean here and middle points at an
        // element.
        const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        std::nth_element(scratch.begin(), middle, scratch.end());
        double value = *middle;
        // nth_element leaves the smaller half before middle, so the largest there is the other
        // central value: for 10, 40, 20, 30 middle holds 30, the largest before it is 20, and the
        // median is 25.
        if (scratch.size() % 2 == 0) value = (value + *std::max_element(scratch.begin(), middle)) / 2;
        median = value;
    }
};

HashrateWindow::HashrateWindow() = default;
HashrateWindow::~HashrateWindow() = default;
HashrateWindow::HashrateWindow(HashrateWindow&&) noexcept = default;
HashrateWindow& HashrateWindow::operator=(HashrateWindow&&) noexcept = default;

void HashrateWindow::add(Clock::time_point at, double hashesPerSecond, bool forMedian) {
    if (!firstAt_) firstAt_ = at;
    const std::int32_t index = minuteOf(at);
    Minute& slot = minutes_[static_cast<std::size_t>(index) % minutes_.size()];
    // Minutes 15 apart share a slot; a reading of another minute clears it first.
    if (slot.index != index) slot = Minute{index, 0, 0};
    // At the limit the sum stops together with the count, so the slot's mean stays right.
    if (slot.count < UINT16_MAX) {
        slot.sum += static_cast<float>(hashesPerSecond);
        ++slot.count;
    }

    if (!day_) return;
    // Comes before the forMedian test, so a reading kept out of the median still ends the previous
    // minute.
    if (day_->open.index != index) day_->close();
    if (forMedian && day_->open.count < UINT16_MAX) {
        day_->open.index = index;
        day_->open.sum += static_cast<float>(hashesPerSecond);
        ++day_->open.count;
    }
}

std::optional<double> HashrateWindow::recentMean(Clock::time_point now) const {
    if (!firstAt_ || now - *firstAt_ < kRecent) return std::nullopt;
    const std::int32_t newest = minuteOf(now);
    double sum = 0;
    std::size_t count = 0;
    for (const Minute& slot : minutes_) {
        // Slots are not cleared as time passes, so old ones are left out here: with newest at
        // 1000, minutes 986 to 1000 count.
        if (slot.count > 0 && slot.index <= newest && slot.index > newest - static_cast<std::int32_t>(minutes_.size())) {
            sum += slot.sum;
            count += slot.count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

void HashrateWindow::restoreMinute(Clock::time_point minute, double hashesPerSecond, std::uint16_t readings) {
    if (!firstAt_ || minute < *firstAt_) firstAt_ = minute;
    const std::int32_t index = minuteOf(minute);
    Minute& slot = minutes_[static_cast<std::size_t>(index) % minutes_.size()];
    readings = std::max<std::uint16_t>(readings, 1);
    // Only an older minute gives way; a slot that live readings of the same or a later minute have
    // filled stays.
    if (slot.index < index) slot = Minute{index, readings, static_cast<float>(hashesPerSecond) * readings};
    // The minute being summed, if any, is this run's and goes on.
    if (day_) day_->push(static_cast<float>(hashesPerSecond));
}

void HashrateWindow::keepDayMedian() {
    if (!day_) {
        day_ = std::make_unique<Day>();
        day_->means.reserve(kDayMinutes);
    }
}

std::optional<double> HashrateWindow::dayMedian() const {
    if (!day_) return std::nullopt;
    // Restored minutes are pushed without settling, so their median is worked out here, on the
    // first request.
    day_->settle();
    return day_->median;
}

}  // namespace corvane::monitor::rules
