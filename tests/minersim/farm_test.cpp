// Many simulated miners in one process, and the simulator as a process:
// its configuration errors and its ending.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "fixture_replies.h"
#include "miner_sim_client.h"
#include "plain_client.h"
#include "run_program.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

TEST(FarmTest, AThousandMinersComeUpAndEachAnswersOnce) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({}, SimFarm{"127.0.200.1", 1000, 4028, {"small/sim-antminer", "small/sim-whatsminer"}})));
    const std::string replies[2] = {fixtureReply("small/sim-antminer", "summary") + '\0',
                                    fixtureReply("small/sim-whatsminer", "summary") + '\0'};
    std::vector<std::string> addresses;
    for (int i = 1; i <= 1000; ++i) {
        addresses.push_back("127.0." + std::to_string(200 + i / 256) + "." + std::to_string(i % 256));
    }
    int wrong = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const Exchange got = exchange(addresses[i], 4028, R"({"command":"summary"})");
        if (got.bytes != replies[i % 2] || got.ended != Ended::closed) {
            // Details of the first three only, so that a general failure does not print a thousand
            // lines; wrong still counts them all.
            if (++wrong <= 3) ADD_FAILURE() << addresses[i] << ": " << endedName(got.ended) << " " << got.bytes.size();
        }
    }
    EXPECT_EQ(wrong, 0);
    int miscounted = 0;
    for (const std::string& address : addresses) {
        // Each miner had one connection, from the loop above. The order of the operands matters:
        // miscounted goes up only where the count differs from 1. A failed query becomes 0 and so
        // a mismatch.
        if (sim.count(address + ":4028").value_or(0) != 1u && ++miscounted <= 3) ADD_FAILURE() << address;
    }
    EXPECT_EQ(miscounted, 0);
    EXPECT_EQ(exchange("127.0.203.233", 4028, "summary").ended, Ended::refused) << "past the last miner";
}

// The limit on open descriptors is raised: every miner holds a listener.
TEST(FarmTest, RaisesItsDescriptorLimitToTheHardLimit) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.110", 4028, "small/sim-antminer"}})));
    std::ifstream limits("/proc/" + std::to_string(sim.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    // The row's name holds spaces, so it is cut off before the rest is split at blanks. A row with
    // 1024 and 524288 would give soft 1024 and hard 524288, compared as text.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    ASSERT_FALSE(hard.empty());
    EXPECT_EQ(soft, hard);
}

TEST(FarmTest, AnEndpointInUseFailsTheStartWithTheReason) {
    // Stays in scope to the end of the test, so that it holds the endpoint while second tries to
    // take it.
    MinerSim first;
    ASSERT_TRUE(ok(first.start({{"127.0.5.111", 4028, "small/sim-antminer"}})));
    MinerSim second;
    const Error error = second.start({{"127.0.5.111", 4028, "small/sim-antminer"}});
    ASSERT_TRUE(error);
    EXPECT_NE(error.text().find("cannot listen on 127.0.5.111:4028"), std::string::npos) << error.text();
    EXPECT_FALSE(second.running());
}

TEST(ProcessTest, RejectsBadConfigurations) {
    TempDir dir;
    const std::string profile = MinerSim::profilePath("small/sim-antminer");
    // extra goes in before the closing brace and so brings its own comma. The port row thereby
    // holds port twice, 4028 and then 70000.
    auto miner = [&](const std::string& address, const std::string& extra = "") {
        return R"({"address":")" + address + R"(","port":4028,"profile":")" + profile + "\"" + extra + "}";
    };
    struct Case {
        std::string name;
        std::string config;
        std::string error;  // part of the message on standard error
    };
    const std::vector<Case> cases = {
        {"address off loopback", R"({"miners":[)" + miner("192.168.1.10") + "]}", "loopback addresses"},
        {"farm reaching off loopback",
         R"({"farm":{"first":"127.255.255.255","count":2,"profiles":[")" + profile + R"("]}})", "refusing 128.0.0.0"},
        {"not an address", R"({"miners":[)" + miner("127.0.5") + "]}", "not an IPv4 address"},
        {"same miner twice", R"({"miners":[)" + miner("127.0.5.120") + "," + miner("127.0.5.120") + "]}",
         "given twice"},
        {"missing profile", R"({"miners":[{"address":"127.0.5.120","profile":"/nonexistent.json"}]})",
         "cannot read /nonexistent.json"},
        {"unknown behaviour", R"({"miners":[)" + miner("127.0.5.120", R"(,"behaviour":"sulky")") + "]}",
         "unknown behaviour"},
        {"family-switch alone", R"({"miners":[)" + miner("127.0.5.120", R"(,"behaviour":"family-switch")") + "]}",
         "alternate"},
        {"no miners", R"({"miners":[]})", "no miners"},
        {"not JSON", "{miners", "not a JSON object"},
        {"port out of range", R"({"miners":[)" + miner("127.0.5.120", R"(,"port":70000)") + "]}", "port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "config.json";
        writeFile(path, c.config);
        RunOptions options;
        // A configuration taken by mistake would leave the simulator serving; the limit keeps the
        // test from waiting on it.
        options.timeout = std::chrono::seconds(10);
        const RunResult result = runProgram(CORVANE_MINERSIM, {"--config", path}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

TEST(ProcessTest, UsageErrorsExitWithTwo) {
    // The first element names its type because the braced ones after it give none to deduce.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--config"}, {"--frobnicate"}}) {
        const RunResult result = runProgram(CORVANE_MINERSIM, args, RunOptions{});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage: corvane-minersim --config FILE"), std::string::npos);
    }
}

TEST(ProcessTest, EndsCleanlyOnSigtermAndRemovesItsControlSocket) {
    MinerSim sim;
    ASSERT_TRUE(ok(sim.start({{"127.0.5.121", 4028, "small/sim-antminer", "silent"}})));
    // An open connection does not hold the simulator up.
    std::thread client([] { exchange("127.0.5.121", 4028, "summary"); });
    // Waits until the miner has accepted, so that the connection is open when stop() is called.
    // From the start of the thread to its join the checks are EXPECT, as a fatal one would return
    // with the thread still joinable and end the process.
    EXPECT_TRUE(eventually([&] { return sim.count("127.0.5.121:4028").value_or(0) == 1; }));
    EXPECT_TRUE(exists(sim.controlPath()));
    EXPECT_TRUE(ok(sim.stop()));
    EXPECT_FALSE(exists(sim.controlPath()));
    client.join();
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(exchange("127.0.5.121", 4028, "summary").ended, Ended::refused);
}

}  // namespace
}  // namespace corvane::testing
