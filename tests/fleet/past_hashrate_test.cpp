// The past hashrate a device's first readings ask for: asked once, without
// waiting, and counted by the hashrate rule whenever it comes back.
#include "monitor/fleet/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace corvane::monitor::fleet {
namespace {

using namespace std::chrono_literals;

const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1700000040));
const std::string kId = "127.0.5.1:4028";

Device device() { return Device{Endpoint{*parseHost("127.0.5.1"), kMinerPort}, "", ""}; }

// Readings of a miner running for a day at 45 TH/s (stating 100 TH/s or
// nothing), `at` after kStart; or a failed poll.
poll::PollResult reading(std::chrono::seconds at, bool stated, bool failed = false) {
    poll::PollResult result;
    result.id = kId;
    result.at = kStart + at;
    if (failed) {
        result.snapshot = fail(Error::message("tempo esgotado"));
        return result;
    }
    miners::Snapshot snapshot;
    snapshot.hashrate = 45e12;
    snapshot.uptimeSeconds = 86400;
    if (stated) snapshot.hashrateExpected = 100e12;
    result.snapshot = snapshot;
    return result;
}

// Two hours at 100 TH/s before the restart, a minute each.
Fleet::PastMinutes normalPast() {
    Fleet::PastMinutes past;
    for (int minute = 120; minute >= 1; --minute) past.emplace_back(kStart - std::chrono::minutes(minute), 100e12);
    return past;
}

struct Ask {
    std::string id;
    bool stated;
    WallClock::time_point at;
    bool operator==(const Ask&) const = default;
};

constexpr int kNever = -1;

// A poll a minute for 20 minutes, the past answered after `answerAfter`
// polls (0: from within the ask, before the fleet goes on; kNever: not at
// all). Returns the seconds after kStart at which hashrateLow started.
std::vector<long> hashrateLowStarts(bool stated, int answerAfter, std::vector<Ask>* asks = nullptr) {
    rules::Settings settings;
    settings.pollSeconds = 60;
    Fleet fleet(60s, settings);
    fleet.setDevices({device()});
    std::vector<Ask> asked;
    fleet.setPastHashrate([&](const std::string& id, bool s, WallClock::time_point at) {
        asked.push_back({id, s, at});
        if (answerAfter == 0) fleet.restoreHashrate(id, s, normalPast());
    });
    std::vector<long> starts;
    fleet.addObserver([&](const FleetEvent& event) {
        for (const rules::AlertChange& change : event.alerts) {
            if (change.kind == rules::AlertKind::hashrateLow && change.started) {
                starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(change.at - kStart).count());
            }
        }
    });
    for (int poll = 0; poll <= 20; ++poll) {
        if (poll == answerAfter && poll > 0) fleet.restoreHashrate(kId, stated, normalPast());
        fleet.record(reading(std::chrono::minutes(poll), stated));
    }
    if (asks != nullptr) *asks = asked;
    return starts;
}

TEST(FleetPastHashrate, CountsAsIfReadBeforeTheFirstReadingsWheneverItComes) {
    for (const bool stated : {true, false}) {
        SCOPED_TRACE(stated ? "against the stated figure" : "against the day's median");
        const std::vector<long> before = hashrateLowStarts(stated, 0);
        // With the past the low rate shows within the first quarter hour.
        ASSERT_EQ(before.size(), 1u);
        EXPECT_LT(before[0], 900);
        // From the answer on, as if it had come at once: no later than the
        // first poll after it.
        for (const int after : {1, 3, 10}) {
            SCOPED_TRACE("answered after " + std::to_string(after) + " polls");
            EXPECT_EQ(hashrateLowStarts(stated, after), (std::vector<long>{std::max<long>(before[0], after * 60L)}));
        }
    }
}

TEST(FleetPastHashrate, WithoutItTheRuleWaitsForAQuarterHourOfThisRun) {
    // Against the stated figure the rule judges once this run's readings
    // span 15 minutes; against the median of this run alone, never.
    EXPECT_EQ(hashrateLowStarts(true, kNever), (std::vector<long>{900}));
    EXPECT_EQ(hashrateLowStarts(false, kNever), (std::vector<long>{}));
}

TEST(FleetPastHashrate, IsAskedOnceAtTheFirstReadings) {
    for (const bool stated : {true, false}) {
        std::vector<Ask> asks;
        (void)hashrateLowStarts(stated, kNever, &asks);
        EXPECT_EQ(asks, (std::vector<Ask>{{kId, stated, kStart}}));
    }
    // A failed poll has no readings to say which past is needed.
    Fleet fleet(60s);
    fleet.setDevices({device()});
    std::vector<Ask> asks;
    fleet.setPastHashrate([&](const std::string& id, bool s, WallClock::time_point at) { asks.push_back({id, s, at}); });
    fleet.record(reading(0s, true, true));
    EXPECT_TRUE(asks.empty());
    fleet.record(reading(60s, false));
    EXPECT_EQ(asks, (std::vector<Ask>{{kId, false, kStart + 60s}}));
}

TEST(FleetPastHashrate, AnAnswerForADeviceListedAnewSinceIsDropped) {
    rules::Settings settings;
    settings.pollSeconds = 60;
    Fleet fleet(60s, settings);
    fleet.setDevices({device()});
    int asks = 0;
    fleet.setPastHashrate([&](const std::string&, bool, WallClock::time_point) { ++asks; });
    std::vector<long> starts;
    fleet.addObserver([&](const FleetEvent& event) {
        for (const rules::AlertChange& change : event.alerts) {
            if (change.kind == rules::AlertKind::hashrateLow && change.started) {
                starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(change.at - kStart).count());
            }
        }
    });
    fleet.record(reading(0s, true));
    fleet.setDevices({});
    fleet.setDevices({device()});
    // The answer to the first ask, after the device was listed anew and
    // before its first readings since: the past belongs to no ask now.
    fleet.restoreHashrate(kId, true, normalPast());
    for (int poll = 1; poll <= 20; ++poll) fleet.record(reading(std::chrono::minutes(poll), true));
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(starts, (std::vector<long>{960}));  // 15 minutes after its readings began again
}

}  // namespace
}  // namespace corvane::monitor::fleet
