// What every family's snapshot takes alike, read once after the family's own
// reader: summary's rates where the family gives none of its own, and
// summary's uptime and the boards' temperatures before a second source.
// Each family where it decides differently, side by side.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>

#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// The records go in as given, so the caller passes the whole array: one element for summary, one
// per device for devs. STATUS is "S" throughout, so a case turns on its readings and not on a
// refusal.
json reply(const char* section, json records) {
    return {{"STATUS", {{{"STATUS", "S"}, {"Code", 1}, {"Msg", "ok"}, {"Description", "cgminer 4.9.0"}}}},
            {section, std::move(records)},
            {"id", 1}};
}

// Wraps the record in an explicit array, since bare braces around a single value may be taken as
// that value itself; the section would then hold an object where a list of records belongs.
json summary(json record) { return reply("SUMMARY", boost::json::array({std::move(record)})); }

// The stats of an Avalon controller with one machine, its fields as the
// firmware packs them in one string.
json avalonStats(const char* fields) { return reply("STATS", boost::json::array({{{"MM ID0", fields}}})); }

// Each row puts competing figures in one set of replies, different enough that the expected number
// tells which source was taken. Rate and average are chosen separately: an Avalon whose stats hold
// GHSspd but no GHSavg keeps 100e12 from stats and takes 98e12 from summary's "MHS av", while
// summary's minute figure of 1000 MH/s is passed over.
TEST(MinerCommonReadings, RatesFromTheFamilysOwnSourceThenSummarysFiveSecondsElseMinute) {
    struct Case {
        const char* what;
        Family family;
        Replies replies;
        std::optional<double> hashrate;  // H/s
        std::optional<double> average;   // H/s
    };
    // Units come from the key: 14000000 under "MHS 5s" is 14000000 x 1e6 = 14e12 H/s, and 500
    // under "GHS 1m" is 500e9. The fallback to the minute also works per device: the first gives
    // 2000 MH/s for 5 s, the second only 3000 for the minute, and together they make 5e9, with
    // averages 1900 + 2900 giving 4.8e9.
    const Case cases[] = {
        {"summary's 5 s before its minute's", Family::braiins,
         {{"summary", summary({{"MHS 5s", 14000000}, {"MHS 1m", 13000000}, {"MHS av", 13500000}})}}, 14e12, 13.5e12},
        {"summary's minute where it has no 5 s figure", Family::braiins,
         {{"summary", summary({{"MHS 1m", 13000000}, {"MHS av", 13500000}})}}, 13e12, 13.5e12},
        {"a cgminer's minute where it has no 5 s figure", Family::other,
         {{"summary", summary({{"GHS 1m", 500}})}}, 500e9, std::nullopt},
        {"a cgminer without summary: its devices' rates added up", Family::other,
         {{"devs", reply("DEVS", {{{"ASC", 0}, {"MHS 5s", 2000}, {"MHS av", 1900}},
                                  {{"ASC", 1}, {"MHS 1m", 3000}, {"MHS av", 2900}}})}},
         5e9, 4.8e9},
        {"btminer: its minute's before its 5 s figure", Family::whatsminer,
         {{"summary", summary({{"MHS 5s", 86000000}, {"MHS 1m", 85000000}, {"MHS av", 84000000}})}}, 85e12, 84e12},
        {"Avalon: its machines' rates before summary's", Family::avalon,
         {{"stats", avalonStats("Elapsed[99] GHSspd[100000.00] GHSavg[99000.00]")},
          {"summary", summary({{"MHS 5s", 1000}, {"MHS av", 1000}})}},
         100e12, 99e12},
        {"Avalon: summary's for what its machines leave out", Family::avalon,
         {{"stats", avalonStats("Elapsed[99] GHSspd[100000.00]")},
          {"summary", summary({{"MHS 1m", 1000}, {"MHS av", 98000000}})}},
         100e12, 98e12},
        {"Avalon: summary's minute where no machine has a rate", Family::avalon,
         {{"stats", avalonStats("Elapsed[99] Temp[25]")}, {"summary", summary({{"MHS 1m", 90000000}})}}, 90e12,
         std::nullopt},
        // Read as GH/s, an L3+'s figure would be a thousand times its rate.
        {"an Antminer takes no minute's figure from summary", Family::antminer,
         {{"stats", reply("STATS", {{{"Type", "Antminer L3+"}}, {{"Elapsed", 60}}})},
          {"summary", summary({{"GHS 1m", "504.12"}})}},
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = parseSnapshot(c.family, c.replies);
        // Stops the test here, because the lines below dereference the snapshot; rows after a
        // failing one are then not run.
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
        // Compares optionals, so a row with nullopt demands that the reading be absent; a zero
        // would fail it.
        EXPECT_EQ(snapshot->hashrate, c.hashrate);
        EXPECT_EQ(snapshot->hashrateAverage, c.average);
    }
}

// The first source loses its turn when its value is missing and also when it is there but
// implausible: an Elapsed of 1e308 or -3, or a board Temperature of 0. With both sources
// implausible the reading stays unknown.
TEST(MinerCommonReadings, ASecondSourceStandsOnlyWhereTheFirstHasNoPlausibleReading) {
    struct Case {
        const char* what;
        Family family;
        Replies replies;
        std::optional<double> uptime;            // s
        std::optional<double> temperatureBoard;  // °C
    };
    // Shared by both Whatsminer rows, so that only devs decides the board temperature: boards at
    // 61.0 and 63.5 give 63.5, the hottest, and a board at 0 leaves summary's 45.0.
    const json whatsminerSummary = summary({{"Elapsed", 7200}, {"Temperature", 45.0}});
    const Case cases[] = {
        {"Avalon: summary's Elapsed before its machine's", Family::avalon,
         {{"stats", avalonStats("Elapsed[99]")}, {"summary", summary({{"Elapsed", 100}})}}, 100, std::nullopt},
        {"Avalon: its machine's Elapsed where summary has none", Family::avalon,
         {{"stats", avalonStats("Elapsed[99]")}, {"summary", summary({{"MHS 5s", 1}})}}, 99, std::nullopt},
        {"Avalon: its machine's Elapsed where summary's is garbage", Family::avalon,
         {{"stats", avalonStats("Elapsed[99]")}, {"summary", summary({{"Elapsed", 1e308}})}}, 99, std::nullopt},
        {"Avalon: neither Elapsed plausible", Family::avalon,
         {{"stats", avalonStats("Elapsed[-3]")}, {"summary", summary({{"Elapsed", 1e308}})}}, std::nullopt,
         std::nullopt},
        {"Braiins: no second source for the uptime", Family::braiins, {{"summary", summary({{"MHS 5s", 1}})}},
         std::nullopt, std::nullopt},
        {"Whatsminer: the hottest board before summary's Temperature", Family::whatsminer,
         {{"summary", whatsminerSummary},
          {"devs", reply("DEVS", {{{"Slot", 0}, {"Temperature", 61.0}}, {{"Slot", 1}, {"Temperature", 63.5}}})}},
         7200, 63.5},
        {"Whatsminer: summary's Temperature where no board reports one", Family::whatsminer,
         {{"summary", whatsminerSummary}, {"devs", reply("DEVS", {{{"Slot", 0}, {"Temperature", 0}}})}}, 7200, 45.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = parseSnapshot(c.family, c.replies);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
        EXPECT_EQ(snapshot->uptimeSeconds, c.uptime);
        // Rows whose replies carry no temperature expect nullopt here, which also checks that
        // nothing is made up for them.
        EXPECT_EQ(snapshot->temperatureBoard, c.temperatureBoard);
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
