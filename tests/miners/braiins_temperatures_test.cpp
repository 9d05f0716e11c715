// Braiins OS gives its temperatures per hash board in `temps`: the board's
// sensor and, where it reads them, the chips'. The snapshot carries both,
// and the hottest of each over the boards, so a miner whose chips are not
// read still shows its board temperature.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "miner_replies.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

json reply(const char* section, json records) {
    return testing::minerReply(section, std::move(records), "BOSminer bosminer-plus-tuner 0.2.0");
}

TEST(BraiinsTemperatures, KeepTheBoardReadingWithOrWithoutTheChips) {
    const json summary = reply("SUMMARY", {{{"MHS 5s", 14012345.67}, {"MHS av", 13823450.21}}});
    const json devs = reply("DEVS", {{{"ID", 6}, {"MHS 5s", 4670781.89}}, {{"ID", 7}, {"MHS 5s", 4680000.0}}});
    struct Case {
        const char* what;
        json temps;
        std::optional<double> chip;
        std::optional<double> board;
    };
    const Case cases[] = {
        {"board and chip per board",
         reply("TEMPS", {{{"ID", 6}, {"Board", 55.0}, {"Chip", 71.0}}, {{"ID", 7}, {"Board", 57.5}, {"Chip", 73.5}}}),
         73.5, 57.5},
        {"chips not read (0)", reply("TEMPS", {{{"ID", 6}, {"Board", 55.0}, {"Chip", 0.0}}, {{"ID", 7}, {"Board", 57.5}, {"Chip", 0.0}}}),
         std::nullopt, 57.5},
        {"no chip member", reply("TEMPS", {{{"ID", 6}, {"Board", 52.25}}, {{"ID", 7}, {"Board", "54.5"}}}), std::nullopt,
         54.5},
        {"temps refused", {{"STATUS", {{{"STATUS", "E"}, {"Msg", "Invalid command"}}}}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Replies replies = {{"summary", summary}, {"devs", devs}, {"temps", c.temps}};
        const auto snapshot = parseSnapshot(Family::braiins, replies);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
        EXPECT_EQ(snapshot->temperatureChip, c.chip);
        EXPECT_EQ(snapshot->temperatureBoard, c.board);
        ASSERT_EQ(snapshot->boards.size(), 2u);
        if (c.board) {
            EXPECT_EQ(snapshot->boards[1].temperatureBoard, c.board);
        }
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
