// The fans a snapshot lists are the ones the fan alert judges: a fan the
// firmware reports at 0 rpm, or a fitted one that does not turn, is listed
// at 0, so the page never says "no fan" while the alert says "fan stopped".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "miner_replies.h"
#include "monitor/rules/alerts.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

json statsReply(json records) {
    return testing::minerReply("STATS", std::move(records), "cgminer 1.0.0", 70, "CGMiner stats");
}

// Antminer stats with eight fan slots: `rpm` by slot number, 0 elsewhere.
Replies antminer(const char* type, std::optional<int> fanNum, std::map<int, int> rpm) {
    boost::json::object readings = {{"STATS", 0}, {"GHS 5s", "13500.00"}, {"GHS av", 13480.0}};
    if (fanNum) readings["fan_num"] = *fanNum;
    for (int slot = 1; slot <= 8; ++slot) readings["fan" + std::to_string(slot)] = rpm.contains(slot) ? rpm[slot] : 0;
    return {{"stats", statsReply({{{"Type", type}}, readings})}};
}

// An Avalon controller with one machine whose fan fields are `fans`.
Replies avalon(const std::string& fans) {
    const std::string mm = "Ver[1246-83-21042601] Elapsed[12345] Temp[31] TMax[78] " + fans +
                           " FanR[55%] GHSspd[84183.14] GHSavg[84009.32] MGHS[27901.11 28170.20 28111.83]";
    return {{"stats", statsReply({{{"MM ID0", mm}}})}};
}

TEST(MinerFans, ListsTheFansTheAlertJudgesStoppedOnesAtZero) {
    struct Case {
        const char* what;
        Family family;
        Replies replies;
        std::vector<double> fans;
        std::optional<int> fitted;
    };
    const Case cases[] = {
        {"slots from fan1, all turning", Family::antminer,
         antminer("Antminer S19", 4, {{1, 5400}, {2, 5460}, {3, 5520}, {4, 5400}}), {5400, 5460, 5520, 5400}, 4},
        {"slots from fan1, the second stopped", Family::antminer,
         antminer("Antminer S19", 4, {{1, 5400}, {3, 5520}, {4, 5400}}), {5400, 0, 5520, 5400}, 4},
        {"slots from fan1, all stopped", Family::antminer, antminer("Antminer S19", 4, {}), {0, 0, 0, 0}, 4},
        {"S9 slots fan3 and fan6, both turning", Family::antminer,
         antminer("Antminer S9", 2, {{3, 5880}, {6, 6120}}), {5880, 6120}, 2},
        {"S9 slots, the one in fan6 stopped: which one cannot be told, it goes last", Family::antminer,
         antminer("Antminer S9", 2, {{3, 5880}}), {5880, 0}, 2},
        {"no fan_num: an empty slot cannot be told from a stopped fan", Family::antminer,
         antminer("Antminer S9", std::nullopt, {{3, 5880}}), {5880}, std::nullopt},
        {"fan_num 0 (fans not yet read)", Family::antminer, antminer("Antminer S17", 0, {}), {}, 0},
        {"more turning than fan_num says", Family::antminer,
         antminer("Antminer S19", 2, {{1, 5400}, {2, 5460}, {3, 5520}}), {5400, 5460, 5520}, 2},
        {"Avalon, four fans turning", Family::avalon, avalon("Fan1[4275] Fan2[4305] Fan3[4245] Fan4[4275]"),
         {4275, 4305, 4245, 4275}, 4},
        {"Avalon, two of four stopped", Family::avalon, avalon("Fan1[0] Fan2[4305] Fan3[0] Fan4[4275]"),
         {0, 4305, 0, 4275}, 4},
        {"Avalon with two fans", Family::avalon, avalon("Fan1[3990] Fan2[0]"), {3990, 0}, 2},
    };

    const rules::Settings settings;
    const auto start = rules::WallClock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = parseSnapshot(c.family, c.replies);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
        EXPECT_EQ(snapshot->fans, c.fans);
        EXPECT_EQ(snapshot->fansFitted, c.fitted);

        // The alert, having seen every listed fan turn while it learned the
        // machine, fires exactly when the page shows a fan at 0.
        rules::AlertTracker tracker(start);
        poll::PollResult result;
        Snapshot healthy = *snapshot;
        std::fill(healthy.fans.begin(), healthy.fans.end(), 4000.0);
        result.at = start;
        result.snapshot = healthy;
        tracker.observe(result, settings);
        result.at = start + std::chrono::minutes(20);
        result.snapshot = *snapshot;
        tracker.observe(result, settings);
        const auto active = tracker.active();
        const bool alerted = std::any_of(active.begin(), active.end(), [](const rules::ActiveAlert& a) {
            return a.kind == rules::AlertKind::fanStopped;
        });
        const bool shownStopped = std::count(snapshot->fans.begin(), snapshot->fans.end(), 0.0) > 0;
        EXPECT_EQ(alerted, shownStopped);
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
