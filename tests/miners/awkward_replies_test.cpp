// Replies real miners send that tidy fixtures leave out: sources sampled at
// different moments, a miner still booting, pools that are not mining,
// informational and warning statuses, worker names that are not UTF-8, and
// replies ending in a newline or in nothing at all.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>
#include <nlohmann/json.hpp>

#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

json status(const char* code, const char* msg, int when) {
    return boost::json::array(
        {{{"STATUS", code}, {"When", when}, {"Code", 11}, {"Msg", msg}, {"Description", "bmminer 1.0.0"}}});
}

json versionReply(int when) {
    return {{"STATUS", status("S", "BMMiner versions", when)},
            {"VERSION", boost::json::array({{{"BMMiner", "2.0.0"}, {"Type", "Antminer S9"}}})},
            {"id", 1}};
}

json summaryReply(json record, int when) {
    return {{"STATUS", status("S", "Summary", when)}, {"SUMMARY", boost::json::array({std::move(record)})}, {"id", 1}};
}

json statsReply(json record, int when) {
    return {{"STATUS", status("S", "CGMiner stats", when)},
            {"STATS", boost::json::array({{{"BMMiner", "2.0.0"}, {"Type", "Antminer S9"}}, std::move(record)})},
            {"id", 1}};
}

json poolsReply(json records, int when) {
    return {{"STATUS", status("S", "1 Pool(s)", when)}, {"POOLS", std::move(records)}, {"id", 1}};
}

json pool(const char* url, const char* state, int priority, int accepted) {
    return {{"POOL", priority}, {"URL", url},         {"Status", state},      {"Priority", priority},
            {"User", "farm.a"}, {"Accepted", accepted}, {"Rejected", 0}};
}

Snapshot parsed(const Replies& replies) {
    auto snapshot = parseSnapshot(Family::antminer, replies);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().text();
    return snapshot ? *snapshot : Snapshot{};
}

// stats' record and summary are taken a moment apart and disagree. The rates
// come from stats, where the boards' rates and the fans are read too, so
// that the machine's figure and its boards' belong to one moment; the
// uptime and the share counts come from summary, which every firmware of
// the family sends. Each source fills what the other lacks.
TEST(AwkwardReplies, StatsAndSummaryDisagreeAndEachWinsItsOwnReadings) {
    struct Case {
        const char* name;
        json summary;
        json stats;
        std::optional<double> hashrate;
        std::optional<double> average;
        std::optional<double> uptime;
    };
    const Case cases[] = {
        {"both sources",
         {{"Elapsed", 86400}, {"GHS 5s", "13660.43"}, {"GHS av", 13512.49}},
         {{"Elapsed", 86399}, {"GHS 5s", "13604.65"}, {"GHS av", 13512.08}},
         13604.65e9,
         13512.08e9,
         86400},
        {"stats without rates",
         {{"Elapsed", 86400}, {"GHS 5s", "13660.43"}, {"GHS av", 13512.49}},
         {{"Elapsed", 86399}},
         13660.43e9,
         13512.49e9,
         86400},
        {"summary without Elapsed",
         {{"GHS 5s", "13660.43"}, {"GHS av", 13512.49}},
         {{"Elapsed", 86399}, {"GHS 5s", "13604.65"}, {"GHS av", 13512.08}},
         13604.65e9,
         13512.08e9,
         86399},
        {"stats says TH/s, summary GH/s",
         {{"Elapsed", 600}, {"GHS 5s", "95001.00"}},
         {{"Elapsed", 598}, {"THS 5s", "95.12"}},
         95.12e12,
         std::nullopt,
         600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Replies replies{{"version", versionReply(1712331845)},
                              {"summary", summaryReply(c.summary, 1712331845)},
                              {"stats", statsReply(c.stats, 1712331846)}};
        const Snapshot s = parsed(replies);
        EXPECT_EQ(s.hashrate, c.hashrate);
        EXPECT_EQ(s.hashrateAverage, c.average);
        EXPECT_EQ(s.uptimeSeconds, c.uptime);
    }
}

// Seconds after power-on the program answers, hashes nothing yet and has not
// reached a pool: its zeros are readings, not unknowns, and no pool is the
// active one.
TEST(AwkwardReplies, AMinerStillBootingReadsZeroNotUnknown) {
    const Replies replies{
        {"version", versionReply(1706000004)},
        {"summary", summaryReply({{"Elapsed", 4}, {"GHS 5s", "0.00"}, {"GHS av", 0.0}, {"Accepted", 0}}, 1706000004)},
        {"stats", statsReply({{"Elapsed", 3},
                              {"GHS 5s", "0.00"},
                              {"GHS av", 0.0},
                              {"fan_num", 2},
                              {"fan3", 0},
                              {"fan6", 0},
                              {"chain_rate6", ""},
                              {"chain_acn6", 0},
                              {"temp6", 0}},
                             1706000005)},
        {"pools", poolsReply(boost::json::array({pool("stratum+tcp://pool.example:3333", "Dead", 0, 0),
                                          pool("stratum+tcp://backup.example:3333", "Dead", 1, 0)}),
                             1706000005)},
    };
    const Snapshot s = parsed(replies);
    EXPECT_EQ(s.hashrate, 0.0);
    EXPECT_EQ(s.hashrateAverage, 0.0);
    EXPECT_EQ(s.uptimeSeconds, 4.0);
    EXPECT_EQ(s.accepted, 0);
    EXPECT_TRUE(s.boards.empty());
    // Both fans fitted and not turning yet.
    EXPECT_EQ(s.fans, (std::vector<double>{0, 0}));
    ASSERT_EQ(s.pools.size(), 2u);
    for (const Pool& p : s.pools) {
        SCOPED_TRACE(p.url);
        EXPECT_FALSE(p.alive);
        EXPECT_FALSE(p.active);
    }
}

TEST(AwkwardReplies, PoolsDisabledRejectingOrNone) {
    struct Case {
        const char* name;
        std::string bytes;  // the pools reply as sent
        std::vector<bool> alive;
        std::optional<std::size_t> active;  // index of the pool marked active
    };
    const auto sent = [](const json& reply) { return boost::json::serialize(reply) + std::string(1, '\0'); };
    const Case cases[] = {
        {"disabled first, alive second",
         sent(poolsReply(boost::json::array({pool("stratum+tcp://a.example:3333", "Disabled", 0, 10),
                                      pool("stratum+tcp://b.example:3333", "Alive", 1, 20)}),
                         1712000100)),
         {false, true},
         1},
        {"rejecting first, alive second",
         sent(poolsReply(boost::json::array({pool("stratum+tcp://a.example:3333", "Rejecting", 0, 10),
                                      pool("stratum+tcp://b.example:3333", "Alive", 1, 20)}),
                         1712000101)),
         {false, true},
         1},
        {"all rejecting", sent(poolsReply(boost::json::array({pool("stratum+tcp://a.example:3333", "Rejecting", 0, 10)}),
                                          1712000102)),
         {false},
         std::nullopt},
        {"an empty list", sent(poolsReply(boost::json::array(), 1712000103)), {}, std::nullopt},
        {"no POOLS at all",
         R"x({"STATUS":[{"STATUS":"S","When":1712000104,"Code":7,"Msg":"0 Pool(s)","Description":"cgminer 1.0.0"}],"id":1})x" +
             std::string(1, '\0'),
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeReply("pools", c.bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        Replies replies = std::move(*decoded);
        replies["version"] = versionReply(1712000100);
        replies["summary"] = summaryReply({{"Elapsed", 120}, {"GHS 5s", "0"}}, 1712000100);
        const Snapshot s = parsed(replies);
        ASSERT_EQ(s.pools.size(), c.alive.size());
        for (std::size_t i = 0; i < s.pools.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.pools[i].alive, c.alive[i]);
            EXPECT_EQ(s.pools[i].active, c.active == i);
        }
    }
}

// "I" (informational) and "W" (warning) replies still carry their data; only
// "E" and "F" refuse.
TEST(AwkwardReplies, InformationalAndWarningStatusesCarryData) {
    struct Case {
        const char* code;
        bool refused;
    };
    const Case cases[] = {{"S", false}, {"I", false}, {"W", false}, {"E", true}, {"F", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        json reply = summaryReply({{"Elapsed", 7200}, {"GHS 5s", "53870.41"}, {"Accepted", 1024}}, 1705334470);
        reply.at("STATUS").at(0).as_object()["STATUS"] = c.code;
        auto decoded = decodeReply("summary", boost::json::serialize(reply) + std::string(1, '\0'));
        if (c.refused) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_TRUE(decoded.error().is(ReplyError::refused));
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        const auto s = parseSnapshot(Family::other, *decoded);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->hashrate, 53870.41e9);
        EXPECT_EQ(s->accepted, 1024);
        EXPECT_EQ(s->uptimeSeconds, 7200.0);
    }
}

// Worker names are typed by people on web pages of the miner and arrive in
// whatever bytes that page sent; the snapshot still serialises.
TEST(AwkwardReplies, WorkerNamesThatAreNotUtf8) {
    struct Case {
        const char* name;
        std::string user;  // as sent inside the JSON string
        std::string expected;
    };
    const Case cases[] = {
        {"Latin-1 byte", "farm.caf\xe9", "farm.caf\xEF\xBF\xBD"},
        {"cut multibyte sequence", "farm.\xC3", "farm.\xEF\xBF\xBD"},
        {"stray continuation bytes", "\x80\x80rig", "\xEF\xBF\xBD\xEF\xBF\xBDrig"},
        {"valid UTF-8 stays", "fazenda.s\xC3\xA3o", "fazenda.s\xC3\xA3o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes =
            R"x({"STATUS":[{"STATUS":"S","When":1703127760,"Code":7,"Msg":"1 Pool(s)","Description":"cgminer 1.0.0"}],)x"
            R"("POOLS":[{"POOL":0,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Priority":0,"User":")" +
            c.user + R"(","Accepted":5,"Rejected":0}],"id":1})" + std::string(1, '\0');
        auto decoded = decodeReply("pools", bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        (*decoded)["summary"] = summaryReply({{"Elapsed", 60}, {"GHS 5s", "0"}}, 1703127760);
        const auto s = parseSnapshot(Family::other, *decoded);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        ASSERT_EQ(s->pools.size(), 1u);
        EXPECT_EQ(s->pools[0].user, c.expected);
        EXPECT_TRUE(nlohmann::json::accept(web::jsonText(toJson(*s))));
    }
}

// However the firmware ends a reply (a NUL, a newline, CR LF, nothing when
// it closes the connection), the same replies are read.
TEST(AwkwardReplies, ReplyEndingsDecodeAlike) {
    const std::string body = boost::json::serialize(summaryReply({{"Elapsed", 3600}, {"GHS 5s", 101230.5}}, 1719873301));
    const Replies reference = *decodeReply("summary", body + std::string(1, '\0'));
    for (const std::string ending : {std::string("\n"), std::string("\r\n"), std::string(), std::string("\n\0", 2)}) {
        SCOPED_TRACE(boost::json::serialize(json(ending)));
        auto decoded = decodeReply("summary", body + ending);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        EXPECT_EQ(*decoded, reference);
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
