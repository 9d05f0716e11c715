#include "monitor/miners/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace corvane::monitor::miners {
namespace {

using nlohmann::json;

TEST(MinerSnapshotJson, WritesEveryMemberWithUnknownAsNull) {
    json out;
    toJson(out, Snapshot{});
    EXPECT_EQ(out, json::parse(R"({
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

    json out;
    toJson(out, s);
    EXPECT_EQ(out["hashrate"].dump(), "13604650000000");
    EXPECT_TRUE(out["hashrateAverage"].is_null());
    EXPECT_EQ(out["temperatureChip"].dump(), "72.5");
    EXPECT_TRUE(out["temperatureBoard"].is_null());
    EXPECT_EQ(out["fans"].dump(), "[4080,4080.5]");
    EXPECT_EQ(out["boards"].dump(),
              R"([{"chips":null,"hashrate":0,"index":6,"temperatureBoard":null,"temperatureChip":null}])");
}

}  // namespace
}  // namespace corvane::monitor::miners
