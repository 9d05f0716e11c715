/*
 * Turns polls of single devices into one row per device and minute. add files each sample in the
 * bucket of its minute, and takeCompleted removes the buckets whose minute and grace time are over
 * and returns them in time order. Both maintain closedBefore_, the time before which minutes count
 * as handed over, so that a slightly late sample cannot open one again.
 */
#include "monitor/history/minute_aggregator.h"

#include <algorithm>
#include <cmath>

namespace corvane::monitor::history {
namespace {

// A NaN or infinity counts as no reading, since a single one would spoil a whole sum or maximum.
std::optional<double> finite(const std::optional<double>& v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

void keepHottest(std::optional<double>& hottest, const std::optional<double>& reading) {
    const auto v = finite(reading);
    if (v && (!hottest || *v > *hottest)) hottest = v;
}

void countShares(std::optional<std::int64_t>& last, std::optional<std::int64_t> total,
                 std::optional<std::int64_t>& minuteDelta) {
    if (!total || *total < 0) return;
    if (last) {
        // A total below the last one is taken as a counter that restarted: 100 then 130 adds 30,
        // 130 then 5 adds 5. The first total only sets the base.
        const std::int64_t grown = *total >= *last ? *total - *last : *total;
        minuteDelta = minuteDelta.value_or(0) + grown;
    }
    last = total;
}

}  // namespace

void MinuteAggregator::Mean::add(const std::optional<double>& v) {
    if (const auto x = finite(v)) {
        sum += *x;
        ++count;
    }
}

std::optional<double> MinuteAggregator::Mean::value() const {
    if (count == 0) return std::nullopt;
    return sum / count;
}

void MinuteAggregator::add(std::string_view device, std::int64_t unixSeconds, const Sample& sample) {
    const std::int64_t minute = floorTo(unixSeconds, kMinute);
    if (minute < closedBefore_) {
        if (closedBefore_ - minute <= kLateLimit) return;
        // Too far back to be late: the clock was set back.
        closedBefore_ = minute;
    }

    auto it = index_.find(device);
    if (it == index_.end()) {
        it = index_.emplace(std::string(device), devices_.size()).first;
        devices_.emplace_back();
        devices_.back().id = std::string(device);
    }
    Device& d = devices_[it->second];

    Bucket& b = d.open[minute];
    // Samples of a minute may come out of order; online follows the latest poll, and on a tie the
    // later call.
    if (unixSeconds >= b.lastPoll) {
        b.lastPoll = unixSeconds;
        b.online = sample.online;
    }
    b.hashrate.add(sample.hashrate);
    b.fanRpm.add(sample.fanRpmMean);
    b.power.add(sample.powerWatts);
    keepHottest(b.chip, sample.temperatureChip);
    keepHottest(b.board, sample.temperatureBoard);
    countShares(d.lastAccepted, sample.acceptedTotal, b.accepted);
    countShares(d.lastRejected, sample.rejectedTotal, b.rejected);
}

std::vector<Minute> MinuteAggregator::takeCompleted(std::int64_t now) {
    // With a grace of 30 seconds, now at 1000 gives 970 and a cut of 960, so the minute 900 is
    // complete and 960 stays open.
    const std::int64_t cut = floorTo(now - grace_, kMinute);
    closedBefore_ = std::max(closedBefore_, cut);

    std::map<std::int64_t, Minute> done;
    for (Device& d : devices_) {
        while (!d.open.empty() && d.open.begin()->first < cut) {
            auto node = d.open.extract(d.open.begin());
            const Bucket& b = node.mapped();
            Minute& m = done[node.key()];
            if (m.rows.empty()) {
                m.t = node.key();
                m.rows.reserve(devices_.size());
            }
            m.rows.push_back(DeviceRow{
                .device = d.id,
                .t = node.key(),
                .online = b.online,
                .hashrate = b.hashrate.value(),
                .temperatureChip = b.chip,
                .temperatureBoard = b.board,
                .fanRpm = b.fanRpm.value(),
                .accepted = b.accepted,
                .rejected = b.rejected,
                .powerWatts = b.power.value(),
            });
        }
    }
    std::vector<Minute> out;
    out.reserve(done.size());
    for (auto& [t, m] : done) out.push_back(std::move(m));
    return out;
}

}  // namespace corvane::monitor::history
