// Folds polls into one row per device and minute, in memory:
// - hashrate, fan speed and power: mean of the polls that reported them;
// - chip and board temperature: the hottest reading;
// - online: as the minute's last poll found the device;
// - accepted and rejected shares: the growth of the miner's totals since the
//   poll before, which may lie in an earlier minute; a total that went down
//   (the miner restarted) counts from zero. A minute whose polls have no
//   earlier total to compare with has no share figure.
// Not thread-safe; the store guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/history/records.h"

namespace corvane::monitor::history {

class MinuteAggregator {
public:
    // `graceSeconds`: how long after a minute's end a poll of that minute may
    // still arrive (the poll's time is when its exchange ended, and it is
    // handed over a moment later).
    explicit MinuteAggregator(std::int64_t graceSeconds = 2) : grace_(graceSeconds) {}

    // A poll of a minute already taken is ignored, and leaves the share
    // totals to the next poll; one more than five minutes behind the last
    // minute taken means that the clock was set back, and starts a minute
    // again.
    void add(std::string_view device, std::int64_t unixSeconds, const Sample& sample);

    // The minutes that ended at least the grace before `now`, oldest first,
    // each with its devices in the order of their first poll ever. They are
    // closed from then on.
    std::vector<Minute> takeCompleted(std::int64_t now);

private:
    struct Mean {
        double sum = 0;
        int count = 0;
        void add(const std::optional<double>& v);
        std::optional<double> value() const;
    };
    struct Bucket {
        bool online = false;
        std::int64_t lastPoll = std::numeric_limits<std::int64_t>::min();
        Mean hashrate, fanRpm, power;
        std::optional<double> chip, board;
        std::optional<std::int64_t> accepted, rejected;
    };
    struct Device {
        std::string id;
        std::optional<std::int64_t> lastAccepted, lastRejected;
        std::map<std::int64_t, Bucket> open;  // by minute; rarely more than two
    };

    static constexpr std::int64_t kLateLimit = 5 * kMinute;

    std::int64_t grace_;
    std::int64_t closedBefore_ = std::numeric_limits<std::int64_t>::min();  // minutes before this one are taken
    std::vector<Device> devices_;
    // Looked up by the caller's view: a poll of a known device copies no id.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> index_;
};

}  // namespace corvane::monitor::history
