// The request forms a simulated miner understands, joined commands, and the
// ways a profile ends its replies.
#include <gtest/gtest.h>

#include "fixture_replies.h"
#include "miner_sim_client.h"
#include "plain_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* antminer = "small/sim-antminer";
constexpr const char* whatsminer = "small/sim-whatsminer";

// STATUS "E" with `code`, as a firmware refuses a request.
void expectRefusal(const std::string& received, int code) {
    // Leaves only this function; the calling test goes on with its next case. It also rules out an
    // empty reply, for which size() - 1 would wrap round.
    ASSERT_TRUE(received.ends_with('\0'));
    const json reply = json::parse(received.substr(0, received.size() - 1));
    EXPECT_EQ(reply["STATUS"][0]["STATUS"], "E");
    EXPECT_EQ(reply["STATUS"][0]["Code"], code);
    EXPECT_EQ(reply["id"], 1);
}

TEST(RequestTest, AnswersEveryRequestForm) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.70", 4028, antminer}, {"127.0.5.71", 4028, whatsminer}})));
    const std::string summary = fixtureReply(antminer, "summary") + '\0';
    struct Case {
        std::string name;
        std::vector<std::string> parts;
    };
    // Every form must get the same bytes, so the parameter 0 changes nothing. The last row breaks
    // the JSON between key and value: the miner must wait for the rest instead of refusing the
    // first piece.
    const std::vector<Case> cases = {
        {"json", {R"({"command":"summary"})"}},
        {"json with parameter", {R"({"command":"summary","parameter":"0"})"}},
        {"json with line feed", {"{\"command\":\"summary\"}\n"}},
        {"plain", {"summary"}},
        {"plain with parameter", {"summary|0"}},
        {"json in two writes", {R"({"command":)", R"("summary"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeOptions options;
        // Gives the first part time to arrive alone; without it both writes could reach the miner
        // in one read. Requests of one part never pause.
        options.pause = 50ms;
        const Exchange got = exchange("127.0.5.70", 4028, c.parts, options);
        EXPECT_EQ(got.ended, Ended::closed);
        EXPECT_EQ(got.bytes, summary);
    }
}

TEST(RequestTest, RefusesWhatTheFirmwareWouldRefuse) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.70", 4028, antminer}, {"127.0.5.71", 4028, whatsminer}})));
    struct Case {
        std::string name;
        std::string address;
        std::string request;
        int code;
    };
    // summary+devs goes to the miner whose profile does not join commands, and gets the same code
    // 14 as an unknown command. A request that is not valid JSON gets 23, here for the bare word
    // summary, and a valid object without a command gets 24.
    const std::vector<Case> cases = {
        {"unknown command", "127.0.5.70", R"({"command":"frobnicate"})", 14},
        {"unknown plain command", "127.0.5.70", "frobnicate|1", 14},
        {"joined where not allowed", "127.0.5.71", R"({"command":"summary+devs"})", 14},
        {"not JSON", "127.0.5.70", R"({"command":summary})", 23},
        {"no command", "127.0.5.70", R"({"parameter":"0"})", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange got = exchange(c.address, 4028, c.request);
        EXPECT_EQ(got.ended, Ended::closed);
        expectRefusal(got.bytes, c.code);
    }
}

TEST(RequestTest, JoinedCommandsGetOneObjectWithEachReply) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.70", 4028, antminer}})));
    const Exchange got = exchange("127.0.5.70", 4028, R"({"command":"summary+pools+stats"})");
    ASSERT_TRUE(got.bytes.ends_with('\0'));
    // Compared as text, so the order counts as well: the members follow the request (summary,
    // pools, stats) and not the alphabet, and one id closes the outer object.
    EXPECT_EQ(got.bytes, R"({"summary":[)" + fixtureReply(antminer, "summary") + R"(],"pools":[)" +
                             fixtureReply(antminer, "pools") + R"(],"stats":[)" + fixtureReply(antminer, "stats") +
                             R"(],"id":1})" + '\0');

    // An unknown part is refused in its own place.
    const Exchange mixed = exchange("127.0.5.70", 4028, "summary+frobnicate");
    ASSERT_TRUE(mixed.bytes.ends_with('\0'));
    const json reply = json::parse(mixed.bytes.substr(0, mixed.bytes.size() - 1));
    // The part that is known keeps its normal reply beside the refused one.
    EXPECT_EQ(reply["summary"][0]["STATUS"][0]["STATUS"], "S");
    EXPECT_EQ(reply["frobnicate"][0]["STATUS"][0]["Msg"], "Invalid command");
}

TEST(RequestTest, ProfilesEndTheirRepliesTheirOwnWay) {
    TempDir dir;
    // Kept compact and in an order that sorting by name would change (STATUS, When, Code), since
    // the bytes that come back are compared with this text.
    const std::string reply = R"({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11,"Msg":"Summary",)"
                              R"("Description":"test 1.0"}],"SUMMARY":[{"Elapsed":5}],"id":1})";
    struct Case {
        std::string members;  // of the profile, besides its replies
        std::string expected;
        Ended ended;
    };
    const std::vector<Case> cases = {
        {R"("terminator":"nul")", reply + '\0', Ended::closed},
        {R"("terminator":"newline")", reply + '\n', Ended::closed},
        {R"("terminator":"close")", reply, Ended::closed},
        {R"("terminator":"nul","keepOpen":true)", reply + '\0', Ended::open},
        {R"("joined":false)", reply + '\0', Ended::closed},  // nul by default
    };
    std::vector<SimMiner> miners;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir / ("profile" + std::to_string(i) + ".json");
        writeFile(path, R"({"family":"test",)" + cases[i].members + R"(,"replies":{"summary":)" + reply + "}}");
        miners.push_back({"127.0.5." + std::to_string(80 + i), 4028, path});
    }
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start(miners)));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].members);
        ExchangeOptions options;
        // A miner that keeps the connection open uses up the whole quiet period, so it is short
        // here. The others end by closing and keep the default of two seconds.
        if (cases[i].ended == Ended::open) options.quiet = 300ms;
        const Exchange got = exchange(miners[i].address, 4028, R"({"command":"summary"})", options);
        EXPECT_EQ(got.bytes, cases[i].expected);
        // Names make a failure readable; the std::string is needed because two const char pointers
        // would be compared by address.
        EXPECT_EQ(endedName(got.ended), std::string(endedName(cases[i].ended)));
    }
}

TEST(RequestTest, RawStringRepliesGoOutAsTheyAre) {
    TempDir dir;
    const std::string path = dir / "raw.json";
    // The comma after 5 makes this invalid JSON. Stored as a JSON string, it leaves the profile
    // itself valid, and the miner must send it without the quotes and escapes.
    const std::string raw = R"({"STATUS":[{"STATUS":"S","Msg":"Summary"}],"SUMMARY":[{"Elapsed":5,}],"id":1})";
    writeFile(path, json({{"family", "test"}, {"replies", {{"summary", raw}}}}).dump());
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.90", 4028, path}})));
    EXPECT_EQ(exchange("127.0.5.90", 4028, "summary").bytes, raw + '\0');
}

}  // namespace
}  // namespace corvane::testing
