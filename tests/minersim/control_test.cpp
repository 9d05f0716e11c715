// The control socket: changing replies, counting exchanges, and refusing
// what it cannot do.
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture_replies.h"
#include "miner_sim_client.h"
#include "plain_client.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

constexpr const char* antminer = "small/sim-antminer";

// Sends the stats request in its JSON form and parses the reply without its last byte, which
// should be the NUL that ends it. The check for that NUL only records a failure; the byte is cut
// either way. With no bytes at all, size() - 1 wraps round, substr gives empty text and
// json::parse throws, which fails the test.
json statsOf(const std::string& address) {
    const Exchange got = exchange(address, 4028, R"({"command":"stats"})");
    EXPECT_TRUE(got.bytes.ends_with('\0'));
    return json::parse(got.bytes.substr(0, got.bytes.size() - 1));
}

// gtest builds a new fixture for each test, so no test sees another's changes. Both miners run the
// same profile, which lets a test change one and compare it with the other.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok(sim_.start({{"127.0.5.100", 4028, antminer}, {"127.0.5.101", 4028, antminer}})));
    }
    MinerSim sim_;
};

TEST_F(ControlTest, SetChangesOneValueOfOneMiner) {
    ASSERT_EQ(statsOf("127.0.5.100")["STATS"][1]["temp2_6"], 73);  // cached before the change
    // The pointer leads into the stats reply and the value is JSON text: /STATS/1/temp2_6 is a
    // member of the second STATS record, and 95 becomes a number, not a string.
    ASSERT_TRUE(ok(sim_.set("127.0.5.100:4028", "stats", "/STATS/1/temp2_6", "95")));
    EXPECT_EQ(statsOf("127.0.5.100")["STATS"][1]["temp2_6"], 95);
    // The other miner shares the profile file, not the change.
    EXPECT_EQ(statsOf("127.0.5.101")["STATS"][1]["temp2_6"], 73);

    // Values may hold spaces; members may be added to an existing object.
    ASSERT_TRUE(ok(sim_.set("127.0.5.100:4028", "stats", "/STATS/0/Type", R"("Antminer S19 Pro")")));
    ASSERT_TRUE(ok(sim_.set("127.0.5.100:4028", "stats", "/STATS/1/Power", "3250")));
    // One request after all the edits: temp2_6 must still be 95, so later sets build on the
    // earlier one instead of starting again from the profile.
    const json changed = statsOf("127.0.5.100");
    EXPECT_EQ(changed["STATS"][0]["Type"], "Antminer S19 Pro");
    EXPECT_EQ(changed["STATS"][1]["Power"], 3250);
    EXPECT_EQ(changed["STATS"][1]["temp2_6"], 95);

    // Joined replies are made from the changed reply too.
    const Exchange joined = exchange("127.0.5.100", 4028, "summary+stats");
    // A joined reply wraps each command's reply in an array under the command's name, so the path
    // gains stats and 0 before STATS.
    const json both = json::parse(joined.bytes.substr(0, joined.bytes.size() - 1));
    EXPECT_EQ(both["stats"][0]["STATS"][1]["temp2_6"], 95);
}

json summaryOf(const std::string& address) {
    const Exchange got = exchange(address, 4028, R"({"command":"summary"})");
    return json::parse(got.bytes.substr(0, got.bytes.size() - 1));
}

// A Whatsminer's rates are members named with a space ("MHS 5s"): the pointer
// is written as a JSON string, on the wire and by the client alike.
TEST(ControlSetTest, SetsMembersWhoseNamesHoldSpaces) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.110", 4028, "whatsminer-m30s"}})));
    struct Case {
        std::string line;  // sent as is; empty: through MinerSim::set
        std::string pointer;
        std::string value;
        json expected;
    };
    // All rows act on one miner in turn, so their changes pile up. MHS av goes to 1 and later to
    // 43006172.84, Elapsed to 900 and later to 1200: the client rows must overwrite what the raw
    // lines left.
    const std::vector<Case> cases = {
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/MHS 5s" 43750617.28)", "/SUMMARY/0/MHS 5s", "", 43750617.28},
        {R"(set 127.0.5.110:4028 summary   "/SUMMARY/0/MHS 1m"   43271605.49)", "/SUMMARY/0/MHS 1m", "", 43271605.49},
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/Power Mode" "Low Power")", "/SUMMARY/0/Power Mode", "", "Low Power"},
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/Factory GHS" 80000)", "/SUMMARY/0/Factory GHS", "", 80000},
        // JSON escapes in the quoted pointer, and a plain word still works.
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/MHS av" 1)", "/SUMMARY/0/MHS av", "", 1},
        {"set 127.0.5.110:4028 summary /SUMMARY/0/Elapsed 900", "/SUMMARY/0/Elapsed", "", 900},
        {"", "/SUMMARY/0/MHS av", "43006172.84", 43006172.84},
        {"", "/SUMMARY/0/Elapsed", "1200", 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.empty() ? c.pointer : c.line);
        if (c.line.empty()) {
            ASSERT_TRUE(ok(sim.set("127.0.5.110:4028", "summary", c.pointer, c.value)));
        } else {
            ASSERT_TRUE(sim.command(c.line).has_value());
        }
        const json summary = summaryOf("127.0.5.110");
        // at() throws when the pointer leads nowhere, so a member that is absent fails the test.
        // The pointer stands here without the quotes it has on the wire.
        EXPECT_EQ(summary.at(json::json_pointer(c.pointer)), c.expected) << summary.dump();
    }
    // Only the members named changed: no "MHS" member holding the rest.
    const json record = summaryOf("127.0.5.110")["SUMMARY"][0];
    EXPECT_FALSE(record.contains("MHS"));
    // No row names MHS 5m, so it must keep the profile's value.
    EXPECT_EQ(record["MHS 5m"], 86100000.0);

    // The first three lines cannot be split into their parts: the quote never closes, the value is
    // absent, or no space follows the quote. The last two split well but fail on the pointer:
    // there is no record 9, and a JSON pointer must start with a slash.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/MHS 5s 1)", "usage"},
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/MHS 5s")", "usage"},
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/0/MHS 5s"1)", "usage"},
        {R"(set 127.0.5.110:4028 summary "/SUMMARY/9/MHS 5s" 1)", "nothing at"},
        {R"(set 127.0.5.110:4028 summary "SUMMARY/0/MHS 5s" 1)", "JSON pointer"},
    };
    for (const auto& [line, error] : refused) {
        SCOPED_TRACE(line);
        const auto answer = sim.command(line);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().text().find(error), std::string::npos) << answer.error().text();
    }
    EXPECT_TRUE(ok(sim.stop()));
}

TEST_F(ControlTest, CountsTheConnectionsEachMinerAccepted) {
    for (int i = 0; i < 3; ++i) exchange("127.0.5.100", 4028, "summary");
    // 99 stands for a failed query: it equals neither expected count, so an error cannot pass as a
    // result.
    EXPECT_EQ(sim_.count("127.0.5.100:4028").value_or(99), 3u);
    EXPECT_EQ(sim_.count("127.0.5.101:4028").value_or(99), 0u);

    // A refusing miner accepts nothing, so it counts nothing.
    ASSERT_TRUE(ok(sim_.stopMiner("127.0.5.101:4028")));
    EXPECT_EQ(exchange("127.0.5.101", 4028, "summary").ended, Ended::refused);
    EXPECT_EQ(sim_.count("127.0.5.101:4028").value_or(99), 0u);
}

TEST_F(ControlTest, RefusesWhatItCannotDo) {
    struct Case {
        std::string line;
        std::string error;  // part of the answer
    };
    // A behaviour's detail follows a colon, as in late:soon, but family-switch takes a file path
    // after a space. The bare word ninety is not JSON; a string value would need its quotes.
    const std::vector<Case> cases = {
        {"behaviour 127.0.5.199:4028 normal", "no miner at 127.0.5.199:4028"},
        {"behaviour 127.0.5.100:4028 sulky", "unknown behaviour"},
        {"behaviour 127.0.5.100:4028 malformed", "needs a kind"},
        {"behaviour 127.0.5.100:4028 malformed:backwards", "unknown malformation"},
        {"behaviour 127.0.5.100:4028 late", "late needs its wait"},
        {"behaviour 127.0.5.100:4028 late:soon", "late needs its wait"},
        {"behaviour 127.0.5.100:4028 late:600001", "late needs its wait"},
        {"behaviour 127.0.5.100:4028 family-switch", "alternate"},
        {"behaviour 127.0.5.100:4028 family-switch /nonexistent/profile.json", "cannot read"},
        {"set 127.0.5.100:4028 stats /STATS/9/temp 1", "nothing at"},
        {"set 127.0.5.100:4028 stats /STATS/1/temp2_6 ninety", "not a JSON value"},
        {"set 127.0.5.100:4028 stats STATS 1", "JSON pointer"},
        {"set 127.0.5.100:4028 devdetails /x 1", "no reply to devdetails"},
        {"set 127.0.5.100:4028 stats /STATS/1/temp2_6", "usage"},
        {"count", "needs <address:port>"},
        {"reboot 127.0.5.100:4028", "unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto answer = sim_.command(c.line);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().text().find(c.error), std::string::npos) << answer.error().text();
    }
    // Nothing of that changed the miner.
    EXPECT_EQ(exchange("127.0.5.100", 4028, "stats").bytes, fixtureReply(antminer, "stats") + '\0');
}

TEST_F(ControlTest, QuitEndsTheSimulatorCleanly) {
    ASSERT_TRUE(sim_.command("quit").has_value());
    // Asked repeatedly, since the answer to quit may arrive before the port stops listening.
    EXPECT_TRUE(eventually([] { return exchange("127.0.5.100", 4028, "summary").ended == Ended::refused; },
                           std::chrono::seconds(2)));
    // stop() must report no error for a simulator that was already told to end.
    EXPECT_TRUE(ok(sim_.stop()));
}

}  // namespace
}  // namespace corvane::testing
