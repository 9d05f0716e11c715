// Scrypt Antminers (L3+, L7, L9) keep the Bitcoin models' "GHS" field names
// while their figures are MH/s: read as GH/s, an L3+ of 504 MH/s would show
// 504 GH/s, a thousand times its rate.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "miner_replies.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// All rows share one description string, so they differ only in the records they give.
json reply(const char* section, json records) {
    return testing::minerReply(section, std::move(records), "cgminer 1.0.0");
}

TEST(ScryptAntminerRates, ReadTheGhsFieldsAsMegahashes) {
    // Each row must set `hashrate`, which the loop dereferences unchecked. An empty `board1` skips
    // the board checks, whereas an empty `expected` demands that the snapshot has no expected
    // rate.
    struct Case {
        const char* what;
        Replies replies;
        std::optional<double> hashrate;  // H/s
        std::optional<double> board1;    // H/s
        std::optional<double> expected;  // H/s
    };
    // The first record names the model and the second holds the figures, so the unit of one record
    // depends on the other.
    const json l3Stats = {{{"Type", "Antminer L3+"}},
                          {{"GHS 5s", "504.12"}, {"GHS av", 503.25}, {"chain_rate1", "126.10"}, {"chain_acn1", 72}}};
    // For an L3+, "504.12" times 1e6 gives 504.12e6 H/s; for an S19, "95123.45" times 1e9 gives
    // 95123.45e9. The five-second figure is the one expected, not the average of 503.25. In the
    // second row the model and the rates come from different commands, so the unit has to be
    // settled across replies.
    const Case cases[] = {
        {"L3+ named in stats", {{"stats", reply("STATS", l3Stats)}}, 504.12e6, 126.10e6, std::nullopt},
        {"L3+ named in version, rates only in summary",
         {{"version", reply("VERSION", {{{"CGMiner", "4.9.0"}, {"Type", "Antminer L3+"}}})},
          {"summary", reply("SUMMARY", {{{"GHS 5s", "504.12"}, {"GHS av", 503.25}}})}},
         504.12e6, std::nullopt, std::nullopt},
        {"L7 naming MH/s for its chains and ideal rate",
         {{"stats", reply("STATS", {{{"Type", "Antminer L7"}},
                                    {{"GHS 5s", "9512.34"},
                                     {"rate_unit", "MH/s"},
                                     {"total_rateideal", 9500.0},
                                     {"chain_rate1", "3170.80"},
                                     {"chain_acn1", 120}}})}},
         9512.34e6, 3170.80e6, 9500e6},
        {"L3+ whose firmware writes MHS itself", {{"stats", reply("STATS", {{{"Type", "Antminer L3+"}}, {{"MHS 5s", 504.12}}})}},
         504.12e6, std::nullopt, std::nullopt},
        {"a Bitcoin model keeps GH/s",
         {{"stats", reply("STATS", {{{"Type", "Antminer S19"}},
                                    {{"GHS 5s", "95123.45"}, {"chain_rate1", "31705.12"}, {"chain_acn1", 76}}})}},
         95123.45e9, 31705.12e9, std::nullopt},
        {"an S19 named Hiveon keeps GH/s",
         {{"stats", reply("STATS", {{{"Type", "Antminer S19 Hiveon"}}, {{"GHS 5s", "95123.45"}}})}}, 95123.45e9,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = parseSnapshot(Family::antminer, c.replies);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
        ASSERT_TRUE(snapshot->hashrate.has_value());
        // The tolerance is relative, about half a hash per second at 504.12e6. It absorbs binary
        // rounding, while a wrong unit is off by a factor of a thousand.
        EXPECT_NEAR(*snapshot->hashrate, *c.hashrate, *c.hashrate * 1e-9);
        if (c.board1) {
            // The size is asserted first because the next lines index the list.
            ASSERT_EQ(snapshot->boards.size(), 1u);
            ASSERT_TRUE(snapshot->boards[0].hashrate.has_value());
            EXPECT_NEAR(*snapshot->boards[0].hashrate, *c.board1, *c.board1 * 1e-9);
        }
        // Presence is compared in both directions, so an expected rate invented for a row without
        // one also fails. That check does not stop the test, hence the guard on both optionals
        // below.
        EXPECT_EQ(snapshot->hashrateExpected.has_value(), c.expected.has_value());
        if (c.expected && snapshot->hashrateExpected) {
            EXPECT_NEAR(*snapshot->hashrateExpected, *c.expected, *c.expected * 1e-9);
        }
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
