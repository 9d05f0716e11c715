/*
 * Checks the JSON written for a snapshot, first with nothing known and then with numbers that are
 * awkward to write. The empty snapshot is compared as a whole value, the other member by member as
 * text, because the form of a number shows only in its text.
 */
#include "monitor/miners/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/json/parse.hpp>

#include "monitor/web/json_reply.h"

namespace corvane::monitor::miners {
namespace {

namespace bj = boost::json;
using web::jsonText;

TEST(MinerSnapshotJson, WritesEveryMemberWithUnknownAsNull) {
    // Objects compare equal whatever the order of their members, but a member added to or missing
    // from the output fails here.
    EXPECT_EQ(bj::value(toJson(Snapshot{})), bj::parse(R"({
        "make": "Other", "firmware": null, "model": null,
        "hashrate": null, "hashrateAverage": null, "hashrateExpected": null,
        "temperatureChip": null, "temperatureBoard": null, "fans": [], "boards": [], "pools": [],
        "accepted": null, "rejected": null, "hardwareErrors": null, "uptimeSeconds": null, "powerWatts": null
    })"));
}

TEST(MinerSnapshotJson, WritesWholeHashesAndNeverANonFiniteNumber) {
    Snapshot s;
    s.hashrate = 13604.65 * 1e9;  // 13604650000000.002 in binary
    s.hashrateAverage = std::nan("");
    s.temperatureChip = 72.5;
    s.temperatureBoard = HUGE_VAL;
    s.fans = {4080, 4080.5};
    Board board;
    board.index = 6;
    board.hashrate = 0.0;  // a dead board hashes nothing, which is known
    s.boards = {board};

    const bj::object out = toJson(s);
    EXPECT_EQ(jsonText(out.at("hashrate")), "13604650000000");
    EXPECT_TRUE(out.at("hashrateAverage").is_null());
    EXPECT_EQ(jsonText(out.at("temperatureChip")), "72.5");
    EXPECT_TRUE(out.at("temperatureBoard").is_null());
    // A whole double is written without a fraction, and 4080.5 keeps its half: only hash rates are
    // cut to whole numbers.
    EXPECT_EQ(jsonText(out.at("fans")), "[4080,4080.5]");
    EXPECT_EQ(jsonText(out.at("boards")),
              R"([{"chips":null,"hashrate":0,"index":6,"temperatureBoard":null,"temperatureChip":null}])");
}

}  // namespace
}  // namespace corvane::monitor::miners
