// The hashrateLow rule end to end for Whatsminers: their recorded replies
// with the hashrate scaled, decoded and parsed as the poller does, polled
// every 5 s on a simulated clock, through the alert tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "miner_sim_client.h"
#include "monitor/rules/alerts.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::rules {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const WallClock::time_point t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

// Every hashrate figure of the summary and the boards times `share`.
void scaleRates(json& reply, const char* records, double share) {
    if (!reply.contains(records)) return;
    for (json& record : reply[records]) {
        for (auto& [key, value] : record.items()) {
            if ((key.starts_with("MHS ") || key == "HS RT") && value.is_number()) value = value.get<double>() * share;
        }
    }
}

// One poll's snapshot of the profile's miner hashing at `share` of its rate.
miners::Snapshot pollAt(const json& profile, double share) {
    miners::Replies replies;
    for (const std::string& command : miners::pollCommands(miners::Family::whatsminer)) {
        json reply = profile.at("replies").at(command);
        scaleRates(reply, "SUMMARY", share);
        scaleRates(reply, "DEVS", share);
        auto decoded = miners::decodeReply(command, reply.dump());
        EXPECT_TRUE(decoded) << command << ": " << decoded.error().text();
        if (decoded) replies.merge(*decoded);
    }
    auto snapshot = miners::parseSnapshot(miners::Family::whatsminer, replies);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    return snapshot ? *snapshot : miners::Snapshot{};
}

TEST(WhatsminerHashrateLow, HalfTheRateForTenMinutesRaisesIt) {
    struct Case {
        const char* profile;
        bool statesExpected;  // Factory GHS in its summary
    };
    const Case cases[] = {{"whatsminer-m30s", true}, {"whatsminer-m20s", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const json profile = testing::profileJson(c.profile);
        const miners::Snapshot full = pollAt(profile, 1.0);
        const miners::Snapshot half = pollAt(profile, 0.5);
        ASSERT_TRUE(full.hashrate);
        EXPECT_EQ(full.hashrateExpected.has_value(), c.statesExpected);
        ASSERT_NEAR(*half.hashrate, *full.hashrate / 2, 1);

        // Half an hour at its rate, then half of it.
        AlertTracker tracker(t0);
        std::optional<std::chrono::seconds> raised;
        for (int second = 0; second <= 3600 && !raised; second += 5) {
            poll::PollResult result;
            result.id = "127.0.5.3:4028";
            result.at = t0 + std::chrono::seconds(second);
            result.snapshot = second < 1800 ? full : half;
            for (const AlertChange& change : tracker.observe(result, Settings{})) {
                if (change.kind == AlertKind::hashrateLow && change.started) raised = std::chrono::seconds(second - 1800);
            }
        }
        ASSERT_TRUE(raised) << "no hashrateLow after half an hour at half the rate";
        // The 15-minute mean reaches 80% after six minutes at half.
        EXPECT_GE(*raised, 5min);
        EXPECT_LE(*raised, 7min);
    }
}

}  // namespace
}  // namespace corvane::monitor::rules
