// Readings outside plausible physical ranges are unknown: each member of the
// snapshot at, just inside and just outside its bounds, and whole replies
// carrying sensor garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <boost/json/serialize.hpp>
#include <nlohmann/json.hpp>

#include "monitor/miners/family.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One member of the snapshot: how to set it to a reading and read it back.
struct Member {
    // The name is more than a label: the range test picks out the whole-number members by
    // comparing it with "board chips" and "fansFitted", so renaming one of those here must be
    // matched there.
    std::string name;
    // Both bounds belong to the range. They are written out here and not taken from the table
    // under test, so changing a range there means changing it here too.
    double lowest;
    double highest;
    std::function<void(Snapshot&, double)> set;
    std::function<std::optional<double>(const Snapshot&)> get;
};

// Widens a whole-number reading so that all members can be compared as doubles, with an absent
// value staying absent.
std::optional<double> whole(std::optional<int> value) {
    return value ? std::optional<double>(*value) : std::nullopt;
}

// One board's hashrate has a limit ten times lower than the machine's, 1e17 against 1e18 H/s, so
// the two need separate rows.
std::vector<Member> members() {
    return {
        {"temperatureChip", -40, 200, [](Snapshot& s, double v) { s.temperatureChip = v; },
         [](const Snapshot& s) { return s.temperatureChip; }},
        {"temperatureBoard", -40, 200, [](Snapshot& s, double v) { s.temperatureBoard = v; },
         [](const Snapshot& s) { return s.temperatureBoard; }},
        {"board temperatureChip", -40, 200, [](Snapshot& s, double v) {
             // A new snapshot has no boards, so the setter puts in one first; the getter then
             // reads index 0.
             s.boards = {Board{}};
             s.boards[0].temperatureChip = v;
         },
         [](const Snapshot& s) { return s.boards.at(0).temperatureChip; }},
        {"board temperatureBoard", -40, 200, [](Snapshot& s, double v) {
             s.boards = {Board{}};
             s.boards[0].temperatureBoard = v;
         },
         [](const Snapshot& s) { return s.boards.at(0).temperatureBoard; }},
        {"fan", 0, 30000, [](Snapshot& s, double v) { s.fans = {v}; },
         [](const Snapshot& s) { return s.fans.empty() ? std::nullopt : std::optional<double>(s.fans.front()); }},
        {"powerWatts", 0, 100000, [](Snapshot& s, double v) { s.powerWatts = v; },
         [](const Snapshot& s) { return s.powerWatts; }},
        {"hashrate", 0, 1e18, [](Snapshot& s, double v) { s.hashrate = v; },
         [](const Snapshot& s) { return s.hashrate; }},
        {"hashrateAverage", 0, 1e18, [](Snapshot& s, double v) { s.hashrateAverage = v; },
         [](const Snapshot& s) { return s.hashrateAverage; }},
        {"hashrateExpected", 0, 1e18, [](Snapshot& s, double v) { s.hashrateExpected = v; },
         [](const Snapshot& s) { return s.hashrateExpected; }},
        {"board hashrate", 0, 1e17, [](Snapshot& s, double v) {
             s.boards = {Board{}};
             s.boards[0].hashrate = v;
         },
         [](const Snapshot& s) { return s.boards.at(0).hashrate; }},
        {"uptimeSeconds", 0, 1e9, [](Snapshot& s, double v) { s.uptimeSeconds = v; },
         [](const Snapshot& s) { return s.uptimeSeconds; }},
        {"board chips", 0, 100000, [](Snapshot& s, double v) {
             s.boards = {Board{}};
             s.boards[0].chips = static_cast<int>(v);
         },
         [](const Snapshot& s) { return whole(s.boards.at(0).chips); }},
        {"fansFitted", 0, 64, [](Snapshot& s, double v) { s.fansFitted = static_cast<int>(v); },
         [](const Snapshot& s) { return whole(s.fansFitted); }},
    };
}

TEST(PlausibleReadings, EachMemberKeepsItsRangeAndLosesWhatLiesOutside) {
    for (const Member& m : members()) {
        SCOPED_TRACE(m.name);
        // Whole-number members step by one, the others by a small fraction
        // of their range.
        const bool integral = m.name == "board chips" || m.name == "fansFitted";
        // The step grows with the range because a fixed one would vanish in large values: doubles
        // near 1e18 lie 128 apart, so adding 0.01 changes nothing. Temperatures get 0.01, fans
        // 0.03 and the machine's hashrate 1e12.
        const double step = integral ? 1 : std::max(0.01, (m.highest - m.lowest) * 1e-6);
        struct Case {
            double value;
            bool kept;
        };
        // For a temperature this means -40, -39.99, 199.99 and 200 are kept, while -40.01 and
        // 200.01 are lost.
        const Case cases[] = {
            {m.lowest, true},         {m.lowest + step, true},  {m.highest - step, true}, {m.highest, true},
            {m.lowest - step, false}, {m.highest + step, false}, {1e308, false},           {-1e308, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            // A new snapshot for each value keeps one reading from hiding the effect of the next.
            Snapshot s;
            m.set(s, c.value);
            keepPlausible(s);
            if (c.kept) {
                // A kept reading must come back unchanged, and one outside must become unknown;
                // pulling it to the nearest bound would fail the other branch.
                EXPECT_EQ(m.get(s), c.value);
            } else {
                EXPECT_EQ(m.get(s), std::nullopt);
            }
        }
        if (!integral) {
            // NaN compares false with both bounds, so a check that only asks "below the lowest or
            // above the highest" would let it through. An int can hold neither NaN nor infinity,
            // so this part is for the double members.
            for (const double bad : {kNaN, kInf, -kInf}) {
                SCOPED_TRACE(bad);
                Snapshot s;
                m.set(s, bad);
                keepPlausible(s);
                EXPECT_EQ(m.get(s), std::nullopt);
            }
        }
    }
}

// A quantity missing from the table would be judged by another's range.
TEST(PlausibleReadings, EveryQuantityHasExactlyOneRow) {
    using readings::Quantity;
    // The quantities are listed by hand, so a new one is checked only once it is added here.
    for (const Quantity q : {Quantity::temperature, Quantity::fanSpeed, Quantity::power, Quantity::deviceHashrate,
                             Quantity::boardHashrate, Quantity::uptime, Quantity::chips, Quantity::fansFitted}) {
        SCOPED_TRACE(static_cast<int>(q));
        const auto& table = readings::plausibleRanges();
        // Counting catches a doubled row as well as a missing one, which a lookup that stops at
        // its first match would not show.
        EXPECT_EQ(std::count_if(table.begin(), table.end(), [q](const readings::Range& r) { return r.quantity == q; }),
                  1);
        // With the bounds swapped, no reading could lie inside the range and the quantity would
        // always be unknown.
        EXPECT_LT(readings::plausibleRange(q).lowest, readings::plausibleRange(q).highest);
    }
}

// Garbage in one sensor must not hide the good ones beside it: the hottest of
// a board's sensors, the sum of a stack's supplies and the other source of a
// reading are still read.
TEST(PlausibleReadings, RepliesWithSensorGarbageKeepTheirGoodReadings) {
    const auto status = [](const char* msg) {
        return boost::json::array(
            {{{"STATUS", "S"}, {"When", 1712000000}, {"Code", 11}, {"Msg", msg}, {"Description", "bmminer 1.0.0"}}});
    };
    Replies replies;
    replies["version"] = {{"STATUS", status("BMMiner versions")},
                          {"VERSION", boost::json::array({{{"BMMiner", "2.0.0"}, {"Type", "Antminer S9"}}})}};
    // Summary and stats are spoilt in opposite places: here `Elapsed` is garbage and the rate is
    // good, in stats the rate is garbage and `Elapsed` is good. Each has to fill in for the other,
    // reading by reading.
    replies["summary"] = {{"STATUS", status("Summary")},
                          {"SUMMARY", boost::json::array({{{"Elapsed", 1e308}, {"GHS 5s", "13500.1"}, {"Accepted", 10}}})}};
    replies["stats"] = {
        {"STATUS", status("CGMiner stats")},
        {"STATS", boost::json::array({{{"BMMiner", "2.0.0"}, {"Type", "Antminer S9"}},
                               {{"Elapsed", 3600},
                                {"GHS 5s", 1e308},
                                {"GHS av", "13480.5"},
                                {"fan_num", 2},
                                {"fan3", 1e308},
                                {"fan6", 5880},
                                {"temp6", 61},
                                {"temp2_6", "1e308"},
                                {"temp7", 1e308},
                                {"temp2_7", 77},
                                {"chain_rate6", "4500.5"},
                                {"chain_rate7", "1e308"},
                                {"chain_acn6", 63},
                                {"chain_acn7", 1000000},
                                // Fine for a whole machine, not for one board.
                                {"chain_rate8", "500000000.0"},
                                {"temp8", 59}}})}};
    const auto snapshot = parseSnapshot(Family::antminer, replies);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
    // Stats' rate is garbage: summary's is taken instead.
    EXPECT_EQ(snapshot->hashrate, 13500.1e9);
    EXPECT_EQ(snapshot->hashrateAverage, 13480.5e9);
    // Summary's Elapsed is garbage: stats' is taken instead.
    EXPECT_EQ(snapshot->uptimeSeconds, 3600.0);
    // A fan turning at an unknown speed is neither listed nor taken for a
    // stopped one.
    EXPECT_EQ(snapshot->fans, std::vector<double>{5880});
    // Boards 6, 7 and 8 come from the key suffixes and are listed in that order. A board stays
    // listed even when some of its readings are lost.
    ASSERT_EQ(snapshot->boards.size(), 3u);
    // Board 6 loses only its chip temperature; its board temperature, rate and chip count come
    // from other keys and must stay.
    EXPECT_EQ(snapshot->boards[0].temperatureChip, std::nullopt);
    EXPECT_EQ(snapshot->boards[0].temperatureBoard, 61.0);
    EXPECT_EQ(snapshot->boards[0].hashrate, 4500.5e9);
    EXPECT_EQ(snapshot->boards[0].chips, 63);
    EXPECT_EQ(snapshot->boards[1].temperatureChip, 77.0);
    EXPECT_EQ(snapshot->boards[1].temperatureBoard, std::nullopt);
    EXPECT_EQ(snapshot->boards[1].hashrate, std::nullopt);
    // 1000000 chips is ten times the highest count allowed for a board.
    EXPECT_EQ(snapshot->boards[1].chips, std::nullopt);
    // 500000000 GH/s is 5e17 H/s, which is under the machine's limit of 1e18 but over a board's
    // 1e17, so this fails if the wrong range is applied.
    EXPECT_EQ(snapshot->boards[2].hashrate, std::nullopt);
    EXPECT_EQ(snapshot->boards[2].temperatureBoard, 59.0);
    EXPECT_EQ(snapshot->temperatureChip, 77.0);
    // The machine's figure is the hottest plausible board: 61 from boards at 61 and 59. The 1e308
    // of board 7 has to be dropped before the maximum is taken, or it would win and the good
    // readings would be lost with it.
    EXPECT_EQ(snapshot->temperatureBoard, 61.0);

    // Going through text checks what a client of the JSON receives: an unknown reading is written
    // as null and not as a number. The positions here are list positions, so 1 is board 7 and 0 is
    // board 6.
    nlohmann::json out = nlohmann::json::parse(boost::json::serialize(toJson(*snapshot)));
    EXPECT_TRUE(out["boards"][1]["hashrate"].is_null());
    EXPECT_TRUE(out["boards"][0]["temperatureChip"].is_null());
}

}  // namespace
}  // namespace corvane::monitor::miners
