// Each behaviour of a simulated miner, seen by a plain client: what arrives
// and how the exchange ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture_replies.h"
#include "miner_sim_client.h"
#include "plain_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The simulator serves this profile and fixtureReply reads the same one, so received and expected
// bytes share one source.
constexpr const char* antminer = "small/sim-antminer";
const std::string stats = R"({"command":"stats"})";

// Tracks the open brackets and keeps the highest count: "[[1],[2]]" gives 2. The check for a
// positive count stops a stray closing bracket from wrapping the unsigned counter.
std::size_t depth(const std::string& text) {
    std::size_t deepest = 0, current = 0;
    for (char c : text) {
        if (c == '[' || c == '{') deepest = std::max(deepest, ++current);
        if ((c == ']' || c == '}') && current > 0) --current;
    }
    return deepest;
}

// `behaviour` configures the miner and `ended` is how the exchange must finish. `check` then gets
// the bytes received and the recorded reply, which has no closing NUL. `quiet` is used only when
// the connection is expected to stay open.
struct BehaviourCase {
    std::string behaviour;
    Ended ended;
    std::function<void(const std::string& received, const std::string& reply)> check;
    std::chrono::milliseconds quiet = 300ms;  // for an open ending
};

// One table serves both the set-up and the test, so an index means the same miner in both.
const std::vector<BehaviourCase>& behaviourCases() {
    static const std::vector<BehaviourCase> cases = {
        {"normal", Ended::closed, [](const std::string& got, const std::string& reply) {
             // Adding the character '\0' appends a real NUL; adding the literal "\0" would append
             // nothing.
             EXPECT_EQ(got, reply + '\0');
         }},
        {"refuse", Ended::refused, [](const std::string& got, const std::string&) { EXPECT_EQ(got, ""); }},
        {"silent", Ended::open, [](const std::string& got, const std::string&) { EXPECT_EQ(got, ""); }},
        // The first byte goes at once, the next a second later.
        {"slow", Ended::open, [](const std::string& got, const std::string& reply) {
             // The 600 ms wait must stay shorter than the one-second gap, or a second byte would
             // arrive.
             EXPECT_EQ(got, reply.substr(0, 1));
         }, 600ms},
        // The whole reply, once its wait is over; nothing before.
        {"late:700", Ended::closed, [](const std::string& got, const std::string& reply) {
             EXPECT_EQ(got, reply + '\0');
         }},
        {"late:60000", Ended::open, [](const std::string& got, const std::string&) { EXPECT_EQ(got, ""); }, 500ms},
        {"never-close", Ended::open, [](const std::string& got, const std::string& reply) {
             // Neither a NUL nor a close marks the end here, so a client can tell that the reply
             // is complete only from its content.
             EXPECT_EQ(got, reply);
         }},
        {"reset", Ended::reset, [](const std::string& got, const std::string& reply) {
             // Half the reply, rounded up, comes before the reset: 51 bytes of a 101-byte reply.
             EXPECT_EQ(got, reply.substr(0, (reply.size() + 1) / 2));
         }},
        {"garbage", Ended::closed, [](const std::string& got, const std::string&) {
             // 5 MiB arrive without a single NUL, so a reader that waits for one gets no end mark
             // before the close.
             EXPECT_EQ(got.size(), 5u * 1024 * 1024);
             EXPECT_EQ(got.find('\0'), std::string::npos);
             EXPECT_FALSE(json::accept(got));
         }},
        {"huge", Ended::open, [](const std::string& got, const std::string&) {
             EXPECT_EQ(got.size(), 50u * 1024 * 1024);
             EXPECT_TRUE(got.starts_with(R"({"STATUS":[{"STATUS":"S")"));
             EXPECT_EQ(got.find('\0'), std::string::npos);
             // Trailing spaces are skipped to find the last character with meaning. A comma there
             // promises another item, so the text is an unfinished reply and not a complete one.
             const auto last = got.find_last_not_of(' ');
             ASSERT_NE(last, std::string::npos);
             EXPECT_EQ(got[last], ',') << "the array should still be open";
         }, 500ms},
        {"nested", Ended::closed, [](const std::string& got, const std::string&) {
             ASSERT_FALSE(got.empty());
             EXPECT_EQ(got.back(), '\0');
             // The outer object counts as one of the levels. A parser that recurses once per level
             // could run out of stack on this.
             EXPECT_EQ(depth(got), 100000u);
             EXPECT_TRUE(got.starts_with("{\"STATS\":[[[["));
         }},
        {"http", Ended::closed, [](const std::string& got, const std::string&) {
             EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
             const auto body = got.find("\r\n\r\n");
             ASSERT_NE(body, std::string::npos);
             // The announced length must match the body: the total size less the position of the
             // blank line and its four characters. With the blank line at 90 of 120 bytes that is
             // 26.
             EXPECT_NE(got.find("Content-Length: " + std::to_string(got.size() - body - 4) + "\r\n"),
                       std::string::npos);
         }},
    };
    return cases;
}

// The table's miners start at 127.0.5.10. The set-up places two more at .40 and .41, so the table
// can grow to 30 rows before addresses collide.
std::string addressOf(std::size_t index) { return "127.0.5." + std::to_string(10 + index); }

// The tests of this suite share one simulator, started once. Tests that count connections or
// change a behaviour have a miner of their own, so they do not disturb the others.
class BehaviourTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<SimMiner> miners;
        for (std::size_t i = 0; i < behaviourCases().size(); ++i) {
            miners.push_back({addressOf(i), 4028, antminer, behaviourCases()[i].behaviour});
        }
        miners.push_back({"127.0.5.40", 4028, antminer, "accept-close"});
        // Listed without a behaviour, for the test that changes it while running.
        miners.push_back({"127.0.5.41", 4028, antminer});
        sim_ = new MinerSim;
        ASSERT_TRUE(ok(sim_->start(miners)));
    }
    static void TearDownTestSuite() {
        EXPECT_TRUE(ok(sim_->stop()));
        delete sim_;
        sim_ = nullptr;
    }
    static MinerSim* sim_;
};
MinerSim* BehaviourTest::sim_ = nullptr;

TEST_F(BehaviourTest, EachBehaviourAnswersAndEndsAsDescribed) {
    const std::string reply = fixtureReply(antminer, "stats");
    for (std::size_t i = 0; i < behaviourCases().size(); ++i) {
        const BehaviourCase& c = behaviourCases()[i];
        SCOPED_TRACE(c.behaviour);
        ExchangeOptions options;
        // Endings other than open come by themselves. A quiet limit of 300 ms on "late:700" would
        // give up before its reply arrived.
        if (c.ended == Ended::open) options.quiet = c.quiet;
        const Exchange got = exchange(addressOf(i), 4028, stats, options);
        EXPECT_EQ(endedName(got.ended), std::string(endedName(c.ended)));
        // A fatal assertion inside a check returns only from that check, so the loop still goes on
        // to the remaining behaviours.
        c.check(got.bytes, reply);
    }
}

TEST_F(BehaviourTest, AcceptCloseSendsNothingAndEnds) {
    const Exchange got = exchange("127.0.5.40", 4028, stats);
    EXPECT_EQ(got.bytes, "");
    // Closed at once; a request that arrived before the close makes it a reset.
    EXPECT_TRUE(got.ended == Ended::closed || got.ended == Ended::reset) << endedName(got.ended);
    // The connection is counted although nothing was answered. A failed query reads as 0 and fails
    // too. The count is exact, so no other test may connect to this address.
    EXPECT_EQ(sim_->count("127.0.5.40:4028").value_or(0), 1u);
}

TEST_F(BehaviourTest, BehaviourChangesAtRunTime) {
    const std::string endpoint = "127.0.5.41:4028";
    ASSERT_TRUE(ok(sim_->behaviour(endpoint, "http")));
    EXPECT_TRUE(exchange("127.0.5.41", 4028, stats).bytes.starts_with("HTTP/1.1 400"));
    ASSERT_TRUE(ok(sim_->stopMiner(endpoint)));
    EXPECT_EQ(exchange("127.0.5.41", 4028, stats).ended, Ended::refused);
    ASSERT_TRUE(ok(sim_->startMiner(endpoint)));
    // After a stop and a start the miner answers normally again: the "http" behaviour set at run
    // time does not outlast the restart.
    EXPECT_EQ(exchange("127.0.5.41", 4028, stats).bytes, fixtureReply(antminer, "stats") + '\0');
}

// Every malformation is exactly the one named: undoing it gives back the
// reply as recorded.
struct MalformedCase {
    std::string kind;
    // May join several commands with "+"; the check is then given an empty `reply` and has to
    // build the expected text itself.
    std::string command;
    std::function<void(const std::string& got, const std::string& reply)> check;
};

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Makes a single pass, resuming after the inserted text. Replacing ",}" by "}" in ",,}" therefore
// leaves ",}", so a fault applied twice is not undone and the comparison fails.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(MalformedTest, EachKindAppliesOneKnownFault) {
    const std::vector<MalformedCase> cases = {
        {"merged", "pools", [](const std::string& got, const std::string& reply) {
             EXPECT_FALSE(json::accept(got));
             EXPECT_EQ(occurrences(got, "}{"), 2u) << "three pools, two joins";
             EXPECT_EQ(replaceAll(got, "}{", "},{"), reply);
         }},
        {"merged", "summary+pools", [](const std::string& got, const std::string&) {
             EXPECT_NE(got.find(R"("summary":[{"STATUS")"), std::string::npos);
             // Each joined reply sits in an array under its command's name, and the merging must
             // leave that wrapper intact.
             EXPECT_EQ(replaceAll(got, "}{", "},{"),
                       R"({"summary":[)" + fixtureReply(antminer, "summary") + R"(],"pools":[)" +
                           fixtureReply(antminer, "pools") + R"(],"id":1})");
         }},
        {"trailing-comma", "summary", [](const std::string& got, const std::string& reply) {
             EXPECT_NE(got.find(",}"), std::string::npos);
             EXPECT_NE(got.find(",]"), std::string::npos);
             EXPECT_EQ(replaceAll(replaceAll(got, ",}", "}"), ",]", "]"), reply);
         }},
        {"nan", "summary", [](const std::string& got, const std::string& reply) {
             EXPECT_NE(got.find(R"("Device Hardware%":nan,)"), std::string::npos);
             EXPECT_NE(got.find(R"("Pool Stale%":nan,)"), std::string::npos);
             // The recorded percentages cannot be recovered from nan, so both sides are set to
             // null there and all other members must be equal.
             const json repaired = json::parse(replaceAll(got, ":nan", ":null"));
             json recorded = json::parse(reply);
             for (auto& [key, value] : recorded["SUMMARY"][0].items()) {
                 if (key.ends_with('%')) value = nullptr;
             }
             EXPECT_EQ(repaired, recorded) << "only the percentages change";
         }},
        {"bad-escape", "version", [](const std::string& got, const std::string& reply) {
             EXPECT_NE(got.find(R"("Antminer\ S9")"), std::string::npos);
             EXPECT_FALSE(json::accept(got));
             EXPECT_EQ(replaceAll(got, "\\ ", " "), reply);
         }},
        {"strings", "stats", [](const std::string& got, const std::string& reply) {
             // Figures in the STATS records turn into text, "13500.0" keeping its decimal, while
             // STATUS and the id stay numbers. The result is still valid JSON, so only the types
             // can give this fault away.
             const json parsed = json::parse(got);
             const json recorded = json::parse(reply);
             EXPECT_EQ(parsed["STATS"][1]["temp2_6"], "73");
             EXPECT_EQ(parsed["STATS"][1]["Elapsed"], "86400");
             EXPECT_EQ(parsed["STATS"][1]["total_rateideal"], "13500.0");
             EXPECT_EQ(parsed["STATUS"], recorded["STATUS"]) << "STATUS stays numeric";
             EXPECT_EQ(parsed["id"], 1);
         }},
    };
    std::vector<SimMiner> miners;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // One miner per row, not per kind, since "merged" appears twice. Row i is found again
        // below through miners[i].
        miners.push_back({"127.0.5." + std::to_string(50 + i), 4028, antminer, "malformed:" + cases[i].kind});
    }
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start(miners)));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].kind + " " + cases[i].command);
        const Exchange got =
            exchange(miners[i].address, 4028, R"({"command":")" + cases[i].command + R"("})");
        ASSERT_EQ(got.ended, Ended::closed);
        // Also rules out an empty answer, for which the size minus one below would wrap around.
        ASSERT_TRUE(got.bytes.ends_with('\0'));
        const std::string body = got.bytes.substr(0, got.bytes.size() - 1);
        const std::string reply =
            cases[i].command.find('+') == std::string::npos ? fixtureReply(antminer, cases[i].command) : "";
        cases[i].check(body, reply);
    }
}

TEST(FamilySwitchTest, AlternatesBetweenItsProfileAndTheAlternate) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.60", 4028, antminer, "family-switch", "small/sim-whatsminer"},
                            {"127.0.5.61", 4028, antminer}})));
    // Each request to the switching miner advances its turn, so an extra exchange anywhere in this
    // test would swap the expected replies.
    const std::string antminerSummary = fixtureReply(antminer, "summary") + '\0';
    const std::string whatsminerSummary = fixtureReply("small/sim-whatsminer", "summary") + '\0';
    const std::string request = R"({"command":"summary"})";
    // The second round shows that the miner goes back to its own profile, which a single change of
    // family would not do.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(exchange("127.0.5.60", 4028, request).bytes, antminerSummary);
        EXPECT_EQ(exchange("127.0.5.60", 4028, request).bytes, whatsminerSummary);
    }

    // A miner without an alternate takes one when switched at run time.
    ASSERT_TRUE(sim.command("behaviour 127.0.5.61:4028 family-switch " + MinerSim::profilePath("small/sim-whatsminer"))
                    .has_value());
    // Switching at run time starts the alternation with the miner's own profile, as it does for
    // one configured that way from the start.
    EXPECT_EQ(exchange("127.0.5.61", 4028, request).bytes, antminerSummary);
    EXPECT_EQ(exchange("127.0.5.61", 4028, request).bytes, whatsminerSummary);
}

}  // namespace
}  // namespace corvane::testing
