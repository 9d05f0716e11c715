// The real agent polling ten well-behaved simulated miners once a second
// beside one hostile miner per case: the hostile one ends offline with a
// clear Portuguese error, the others keep their rhythm (counted by the
// simulator's exchanges), the agent's memory stays bounded and it still
// ends cleanly on SIGTERM. The miners live on 127.0.60.1-11.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "eventually.h"
#include "loopback_http.h"
#include "miner_sim_client.h"
#include "proc_info.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Firmwares that take joined commands: one connection per poll once known,
// so a miner's count of connections is its count of polls.
constexpr const char* kNormalProfiles[] = {"antminer-s19-bmminer", "antminer-s9-bmminer", "avalon-1246",
                                           "braiins-s9", "antminer-luxos"};
constexpr int kNormalMiners = 10;
const std::string kHostile = "127.0.60.11:4028";

// pollSeconds 1: the window holds this many intervals.
constexpr int kWindowIntervals = 8;

// One reply is read up to the agent's 1 MiB limit and its JSON tree is a
// few times that; 16 MiB above the start leaves room for the allocator's
// slack, while a 50 MiB reply held whole, or one reply kept per poll, goes
// far beyond it. Under AddressSanitizer freed blocks wait in its 256 MiB
// quarantine before reuse, so the bound there is that much higher.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakGrowthLimitKiB = (256 + 16) * 1024;
#else
constexpr long kPeakGrowthLimitKiB = 16 * 1024;
#endif

struct HostileCase {
    const char* name;
    const char* behaviour;  // the simulator's
    const char* alternate;  // family-switch's other profile, or ""
    bool hugeReply;         // a profile whose stats reply is 4 MiB of well-formed JSON
    const char* error;      // how the device's error starts
};

const HostileCase kCases[] = {
    {"NeverAnswers", "silent", "", false, "tempo esgotado"},
    {"OneByteASecond", "slow", "", false, "tempo esgotado"},
    {"NeverCloses", "never-close", "", false, "tempo esgotado"},
    {"SendsFiftyMebibytes", "huge", "", false, "resposta grande demais"},
    {"SendsRandomBytes", "garbage", "", false, "resposta inválida"},
    {"DeeplyNestedJson", "nested", "", false, "resposta inválida: aninhamento profundo demais"},
    {"HugeJson", "normal", "", true, "resposta grande demais"},
    {"ResetsMidReply", "reset", "", false, "conexão reiniciada"},
    // "conexão fechada sem resposta", or "conexão reiniciada" when the
    // system resets a connection closed with the request unread.
    {"AcceptsAndClosesAtOnce", "accept-close", "", false, "conexão "},
    {"AnswersLikeAWebServer", "http", "", false, "resposta inválida"},
    {"SwitchesFamilyMidway", "family-switch", "whatsminer-m30s", false,
     "resposta inválida: as respostas vieram de dois firmwares diferentes"},
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileMiners : public IsolatedHomeTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }

    // antminer-s19-bmminer with a stats reply of 4 MiB: complete, valid,
    // and four times what the agent reads of one reply.
    std::string hugeReplyProfile() const {
        json profile = profileJson("antminer-s19-bmminer");
        json samples = json::array();
        for (int i = 0; i < 700000; ++i) samples.push_back(100000 + i % 900000);
        profile["replies"]["stats"]["STATS"].push_back({{"samples", std::move(samples)}});
        const std::string path = root() / "huge-reply.json";
        writeFile(path, profile.dump());
        return path;
    }
};

std::string textOf(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

TEST_P(HostileMiners, EndsOfflineWhileTheOthersKeepTheirRhythm) {
    const HostileCase& c = GetParam();
    std::vector<SimMiner> miners;
    for (int i = 1; i <= kNormalMiners; ++i) {
        miners.emplace_back("127.0.60." + std::to_string(i), 4028, kNormalProfiles[i % std::size(kNormalProfiles)]);
    }
    miners.emplace_back("127.0.60.11", 4028, c.hugeReply ? hugeReplyProfile() : "antminer-s19-bmminer", c.behaviour,
                        c.alternate);
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners)) << sim.errorOutput();

    json state = {{"settings", {{"pollSeconds", 1}}}, {"devices", json::array()}};
    for (const SimMiner& miner : miners) state["devices"].push_back({{"host", miner.address}});
    writeStateFile(home(), state.dump());

    AgentProcess agent({"--no-browser"}, isolatedEnv(home(), tmp(), bin()));
    ASSERT_TRUE(agent.waitUntilServing());
    const auto started = Clock::now();
    const auto normalOnline = [&miners] {
        for (int i = 0; i < kNormalMiners; ++i) {
            if (!agentDevice(miners[i].endpoint()).value("online", false)) return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually(normalOnline, 5s, 20ms)) << "the well-behaved miners were not all read";

    // The rhythm, from the first reading on, while the hostile miner does its worst.
    const long residentBefore = memoryKiB(agent.pid(), "VmRSS").value_or(0);
    std::vector<std::uint64_t> before;
    for (int i = 0; i < kNormalMiners; ++i) before.push_back(sim.count(miners[i].endpoint()).value_or(0));
    // Meanwhile, when the hostile miner is found out.
    json hostile;
    std::optional<Clock::duration> refusedAfter;
    const auto refused = [&hostile, &refusedAfter, started] {
        hostile = agentDevice(kHostile);
        if (!hostile.is_object() || hostile.value("online", true) ||
            !textOf(hostile["error"]).starts_with(GetParam().error)) {
            return false;
        }
        if (!refusedAfter) refusedAfter = Clock::now() - started;
        return true;
    };
    const auto windowStart = Clock::now();
    while (Clock::now() - windowStart < std::chrono::seconds(kWindowIntervals)) {
        if (!refusedAfter) refused();
        std::this_thread::sleep_for(100ms);
    }
    std::vector<std::uint64_t> polls;
    for (int i = 0; i < kNormalMiners; ++i) polls.push_back(sim.count(miners[i].endpoint()).value_or(0) - before[i]);
    const auto window = Clock::now() - windowStart;
    const int intervals = static_cast<int>(window / 1s);
    for (int i = 0; i < kNormalMiners; ++i) {
        SCOPED_TRACE(miners[i].endpoint());
        EXPECT_GE(polls[i], static_cast<std::uint64_t>(intervals - 1));
        EXPECT_LE(polls[i], static_cast<std::uint64_t>(intervals + 1));
    }

    // The slowest failures end with the exchange's 8 s time-out.
    EXPECT_TRUE(eventually(refused, 20s, 50ms)) << hostile.dump();
    EXPECT_TRUE(normalOnline());

    const long peak = memoryKiB(agent.pid(), "VmHWM").value_or(0);
    const long residentAfter = memoryKiB(agent.pid(), "VmRSS").value_or(0);
    EXPECT_GT(residentBefore, 0);
    EXPECT_LT(peak - residentBefore, kPeakGrowthLimitKiB);
    const std::uint64_t hostileContacts = sim.count(kHostile).value_or(0);

    ASSERT_TRUE(agent.running()) << "the agent ended by itself";
    const auto ending = agent.stop(SIGTERM, 5s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.code, 0);
    EXPECT_FALSE(sim.stop()) << sim.errorOutput();

    const auto [fewest, most] = std::minmax_element(polls.begin(), polls.end());
    std::printf("[hostile] %-24s \"%s\" by %.1f s; others polled %llu..%llu times in %d intervals; "
                "hostile contacted %llu times; RSS %ld KiB, peak %ld KiB (+%ld), after %ld KiB\n",
                c.name, textOf(hostile["error"]).c_str(),
                std::chrono::duration<double>(refusedAfter.value_or(Clock::duration::zero())).count(), static_cast<unsigned long long>(*fewest),
                static_cast<unsigned long long>(*most), intervals, static_cast<unsigned long long>(hostileContacts),
                residentBefore, peak, peak - residentBefore, residentAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileMiners, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::testing
