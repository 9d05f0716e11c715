/*
 * Table-driven checks of three steps that take the same map of command name to JSON reply: naming
 * a miner's family, deciding whether the replies of one poll come from one firmware, and turning
 * them into a snapshot. The replies are built in memory, so no device or network is involved and
 * the tests share no state. The parser tests pass the family in directly, so a failure there does
 * not depend on how families are recognised.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "miner_replies.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// The default description labels a reply as plain cgminer, so a row that leaves it out can only be
// recognised by its records. Rows about the label pass their own.
json ok(const char* section, json records, const char* description = "cgminer 4.9.0") {
    return testing::minerReply(section, std::move(records), description);
}

// Each row that expects a family holds a single reply, so one command must be enough when the
// others fail. `unknown` means nothing readable as a miner reply was found; `other` means a valid
// reply that carries no vendor's sign.
TEST(MinerIdentification, TellsFamiliesApartFromAnyOneSign) {
    struct Case {
        const char* what;
        Replies replies;
        Family expected;
    };
    // One row fixes a precedence: its version record holds both BOSminer and the type Antminer S9,
    // and the answer must be braiins, because the firmware decides and not the hardware it runs
    // on.
    const Case cases[] = {
        {"no replies", {}, Family::unknown},
        {"replies that are not the miner API", {{"summary", {{"SUMMARY", boost::json::array()}}}, {"version", "hello"}},
         Family::unknown},
        {"a plain cgminer summary", {{"summary", ok("SUMMARY", {{{"MHS av", 1}}})}}, Family::other},
        {"Antminer named only in stats",
         {{"stats", ok("STATS", {{{"Type", "Antminer L3+"}}, {{"GHS 5s", "504"}}})}}, Family::antminer},
        {"bmminer without a model", {{"version", ok("VERSION", {{{"BMMiner", "1.0.0"}}})}}, Family::antminer},
        {"Braiins named only in a status description",
         {{"summary", ok("SUMMARY", {{{"MHS av", 1}}}, "BOSer boser-buildroot 23.03")}}, Family::braiins},
        {"Braiins on Antminer hardware",
         {{"version", ok("VERSION", {{{"BOSminer", "bosminer 0.2.0"}, {"Type", "Antminer S9"}}})}},
         Family::braiins},
        {"Whatsminer by its driver", {{"devdetails", ok("DEVDETAILS", {{{"Driver", "bitmicro"}, {"Model", "M50"}}})}},
         Family::whatsminer},
        {"Whatsminer by its summary alone",
         {{"summary", ok("SUMMARY", {{{"Fan Speed In", 1}, {"Fan Speed Out", 1}}})}}, Family::whatsminer},
        {"Avalon by its product", {{"version", ok("VERSION", {{{"PROD", "AvalonMiner 1166Pro"}}})}}, Family::avalon},
        {"Avalon by an MM ID string alone", {{"stats", ok("STATS", {{{"MM ID0", "Temp[30]"}}})}}, Family::avalon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(identify(c.replies), c.expected);
    }
}

// A miner that changes firmware between two exchanges of one poll (or a
// device answering with borrowed replies) must not yield one snapshot; the
// labels in STATUS prove nothing either way.
TEST(MinerIdentification, TellsRepliesOfTwoFirmwaresInOnePollByWhatTheyHold) {
    // Paired with the stats below, this is one machine whose replies carry different program
    // labels. Both records name an Antminer S9, so the pair must count as one firmware.
    const json bmminerVersion =
        ok("VERSION", {{{"BMMiner", "2.0.0"}, {"Type", "Antminer S9"}}}, "bmminer 1.0.0");
    const json cgminerStats = ok("STATS", {{{"Type", "Antminer S9"}}, {{"GHS 5s", "13604.65"}}}, "cgminer 1.0.0");
    // A refusal has a STATUS but no section, so its btminer description must not count against the
    // Antminer version it is paired with.
    const json refusal = {{"STATUS", {{{"STATUS", "E"}, {"Msg", "invalid cmd"}, {"Description", "btminer"}}}}};
    struct Case {
        const char* what;
        Replies replies;
        bool oneFirmware;
    };
    // Empty sections leave the description as the only sign. There bmminer beside cgminer is
    // accepted, as are two cgminer versions, but BOSminer or btminer beside an Antminer's version
    // splits the poll. An empty map counts as one firmware, since nothing in it disagrees.
    const Case cases[] = {
        {"no replies", {}, true},
        {"stock bmminer: bmminer in version, cgminer in stats and pools",
         {{"version", bmminerVersion},
          {"stats", cgminerStats},
          {"pools", ok("POOLS", boost::json::array(), "cgminer 1.0.0")},
          {"summary", ok("SUMMARY", boost::json::array(), "bmminer 1.0.0")}},
         true},
        {"two versions of one program in the labels",
         {{"version", ok("VERSION", boost::json::array(), "cgminer 4.9.2")}, {"stats", ok("STATS", boost::json::array(), "cgminer 4.11.1")}},
         true},
        {"a refusal labelled by another program",
         {{"version", bmminerVersion}, {"devdetails", refusal}}, true},
        {"an Antminer's stats and a Whatsminer's summary",
         {{"stats", cgminerStats}, {"summary", ok("SUMMARY", {{{"Fan Speed In", 4200}, {"Fan Speed Out", 4260}}})}},
         false},
        {"an Antminer's version and a Braiins OS summary",
         {{"version", bmminerVersion}, {"summary", ok("SUMMARY", boost::json::array(), "BOSminer bosminer-plus-tuner 0.2.0")}},
         false},
        {"an Avalon's version and an Antminer's stats",
         {{"version", ok("VERSION", {{{"PROD", "AvalonMiner 1246"}}})}, {"stats", cgminerStats}}, false},
        {"an Antminer's version and a Whatsminer's pools",
         {{"version", bmminerVersion}, {"pools", ok("POOLS", boost::json::array(), "btminer")}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromOneFirmware(c.replies), c.oneFirmware);
    }
}

// The line drawn here is between having no usable reply, which is an error, and having accepted
// replies with unusable values, which gives a snapshot with those values absent.
TEST(MinerParsers, RefuseOrLeaveUnknownWhatTheRepliesLackNeverThrow) {
    const json refusal = {{"STATUS", {{{"STATUS", "E"}, {"Msg", "Invalid command"}}}}};
    // One tree holds all the sections, so it can answer whichever command a family polls. Each
    // value is bad in its own way: text that is no number, an array, a negative count, a string in
    // place of records, a bare 7 among the pools.
    const json wrongTypes = {{"STATUS", {{{"STATUS", "S"}}}},
                             {"SUMMARY", {{{"MHS av", "x"}, {"GHS 5s", boost::json::array()}, {"Accepted", -4}}}},
                             {"STATS", "not records"},
                             {"POOLS", {{{"URL", 5}}, 7, {{"URL", "stratum+tcp://p:1"}, {"Accepted", "many"}}}},
                             {"DEVS", {{{"ID", "six"}}, {{"ID", 6}, {"MHS 5s", nullptr}}}}};
    const Family families[] = {Family::antminer, Family::braiins, Family::whatsminer, Family::avalon, Family::other};

    for (const Family family : families) {
        SCOPED_TRACE(familyName(family));
        {
            SCOPED_TRACE("no replies");
            const auto parsed = parseSnapshot(family, {});
            // This must be an ASSERT: `error()` may only be called when there is no value, so the
            // test has to stop here if parsing succeeded.
            ASSERT_FALSE(parsed.has_value());
            EXPECT_TRUE(parsed.error().is(ReplyError::invalid));
            // `rfind` from position 0 can match only at the start, so this fixes the prefix of the
            // message and leaves the rest free.
            EXPECT_EQ(parsed.error().text().rfind("resposta inválida: ", 0), 0u) << parsed.error().text();
        }
        {
            SCOPED_TRACE("only refusals");
            Replies replies;
            for (const std::string& command : pollCommands(family)) replies[command] = refusal;
            EXPECT_FALSE(parseSnapshot(family, replies).has_value());
        }
        {
            SCOPED_TRACE("every section of the wrong type");
            Replies replies;
            for (const std::string& command : pollCommands(family)) replies[command] = wrongTypes;
            const auto parsed = parseSnapshot(family, replies);
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
            EXPECT_EQ(parsed->hashrate, std::nullopt);
            EXPECT_EQ(parsed->hashrateAverage, std::nullopt);
            EXPECT_EQ(parsed->accepted, std::nullopt);
            // Of the three pool entries, the one with a numeric URL and the bare 7 are dropped.
            // The third is kept for its URL, and its unreadable count becomes 0, while the
            // machine's own unreadable count stays absent.
            ASSERT_EQ(parsed->pools.size(), 1u);
            EXPECT_EQ(parsed->pools[0].url, "stratum+tcp://p:1");
            EXPECT_EQ(parsed->pools[0].accepted, 0);
        }
    }
    // The same reply that gives the other families a snapshot is refused here, because without a
    // family there is no parser to choose.
    EXPECT_FALSE(parseSnapshot(Family::unknown, {{"summary", wrongTypes}}).has_value());
}

// Antminer firmwares split `stats` into records (the program, then the
// readings), read as one object: a key in a later record hides the same key
// in an earlier one, and a key in only one record is read wherever it is.
TEST(MinerParsers, AntminerReadsItsStatsRecordsAsOneTheLaterWinning) {
    // The type stands only in the first record and the chain readings only in the second, while
    // `GHS 5s`, `fan3` and `temp2_6` stand in both with different figures, so each expectation
    // below shows which record was read.
    const json stats = ok("STATS", {{{"Type", "Antminer S9"}, {"GHS 5s", "1.0"}, {"fan3", 1000}, {"temp2_6", 90}},
                                    {{"GHS 5s", "13500.5"}, {"fan3", 3000}, {"fan_num", 1}, {"temp2_6", 70},
                                     {"chain_rate6", "4500.1"}, {"chain_acn6", 63}}});
    const auto parsed = parseSnapshot(Family::antminer, {{"stats", stats}});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->model, "Antminer S9");
    // The text is in GH/s and the snapshot in H/s: 13500.5 becomes 13500500000000, a whole number
    // that a double holds exactly, so plain equality works.
    EXPECT_EQ(parsed->hashrate, 13500.5e9);
    EXPECT_EQ(parsed->fans, std::vector<double>{3000});
    ASSERT_EQ(parsed->boards.size(), 1u);
    // The board number comes from the key's suffix, as in `chain_rate6`, and not from the position
    // in the list, which is 0 here.
    EXPECT_EQ(parsed->boards[0].index, 6);
    EXPECT_EQ(parsed->boards[0].temperatureChip, 70.0);
    EXPECT_EQ(parsed->boards[0].chips, 63);

    // A later null hides the earlier reading too: unknown, not the stale figure.
    const json hidden = ok("STATS", {{{"Type", "Antminer S9"}, {"GHS av", "13000"}}, {{"GHS av", nullptr}}});
    const auto withNull = parseSnapshot(Family::antminer, {{"stats", hidden}});
    ASSERT_TRUE(withNull.has_value()) << withNull.error().text();
    EXPECT_EQ(withNull->hashrateAverage, std::nullopt);
}

}  // namespace
}  // namespace corvane::monitor::miners
