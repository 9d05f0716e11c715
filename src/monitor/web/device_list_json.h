// The "devices" and "totals" of GET /api/devices, made from each device's
// JSON text as last made: a device's text is made again only when its state
// changed (DeviceState::version) or its presence did. A farm of thousands
// of miners changes a few devices between two requests, and making and
// dumping the whole tree each time was nearly all of the request's cost.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "monitor/fleet/fleet.h"

namespace corvane::monitor::web {

class DeviceListJson {
public:
    struct Made {
        std::string devices;  // the array's text, "[...]"
        std::size_t count = 0;
        std::size_t online = 0;
        std::size_t offline = 0;
        std::size_t unreadable = 0;
        std::size_t alerts = 0;
        // Of the devices online only: a silent miner's last figure is no
        // part of what the farm makes now.
        double hashrate = 0;
    };
    // Every device of `fleet` at `now` as deviceJson() dumps it, in the
    // fleet's order, and the totals of exactly those states.
    Made make(const fleet::Fleet& fleet, fleet::WallClock::time_point now);

    // The totals alone, of the devices `briefs` describe ("devices" empty).
    static Made totals(const std::vector<fleet::Fleet::Brief>& briefs);

private:
    static void count(Made& made, fleet::DeviceCondition condition, const std::optional<double>& hashrate,
                      std::size_t alerts);

    struct Text {
        std::uint64_t version = 0;
        fleet::DeviceCondition condition = fleet::DeviceCondition::offline;
        std::optional<fleet::WallClock::time_point> offlineSince;
        std::optional<double> hashrate;
        std::size_t alerts = 0;
        std::string json;
        std::uint64_t usedBy = 0;  // the last make() that listed it
    };

    std::mutex mutex_;
    std::unordered_map<std::string, Text> texts_;
    std::uint64_t makes_ = 0;
    std::size_t lastSize_ = 0;  // of the array's text
};

}  // namespace corvane::monitor::web
