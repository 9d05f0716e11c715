// The real agent killed with SIGKILL at random moments while it writes:
// state.json, through a loop of device list changes over its API, and its
// history, with 150 simulated miners polled twice a second, every one of
// them over the temperature limit (an alert to write on its first poll) and
// the history written every 100 ms (CORVANE_HISTORY_FLUSH_MS). After each
// kill state.json parses and holds the list before or after the change in
// flight, and history.sqlite3 opens, passes PRAGMA integrity_check and
// holds no device with two alerts of one kind in progress; the agent then
// starts again over whatever the kill left. The miners live on
// 127.0.60.51-250.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "eventually.h"
#include "loopback_http.h"
#include "miner_sim_client.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reproducible: the seed is printed, and CORVANE_RELIABILITY_SEED (and
// CORVANE_RELIABILITY_KILLS, 40 in the asan preset) repeat or widen a run.
constexpr std::uint64_t kDefaultSeed = 20240917;
constexpr int kDefaultKills = 240;
// Kills fall this long after the start at most, or twice as long as the
// agent here and now takes to its first history write (sanitizers and a
// loaded machine slow its start), whichever is longer: the start itself (history opened, a hot journal recovered), the
// first polls and alert writes, and several of the following writes.
constexpr auto kShortestKillSpan = 900ms;

constexpr int kListed = 150;  // 127.0.60.51-200, listed from the start
constexpr int kSpare = 50;    // 127.0.60.201-250, added and removed by the loop

std::string address(int n) { return "127.0.60." + std::to_string(n); }

// A device list as the test compares it: "host:port name" per entry, in order.
using List = std::vector<std::string>;

std::string entryOf(const std::string& host, int port, const std::string& name) {
    return host + ":" + std::to_string(port) + " " + name;
}

// The list state.json holds; fails when it does not parse or has no list.
::testing::AssertionResult readList(const std::string& path, List& list) {
    std::string text;
    try {
        text = readFile(path);
        const json state = json::parse(text);
        list.clear();
        for (const json& device : state.at("devices")) {
            list.push_back(entryOf(device.at("host").get<std::string>(), device.value("port", 4028),
                                   device.value("name", "")));
        }
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "state.json does not hold a list (" << e.what() << "):\n" << text;
    }
}

long long countOf(sqlite3* db, const char* query) {
    sqlite3_stmt* statement = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        n = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return n;
}

// What the agent has written to its history so far, as one number that
// every write changes: alert rows and their ends (an alert begins for each
// device added, hot from its first poll, and ends for each one removed),
// and the rows of every completed minute. Counting alert rows alone would
// miss the ends, and would see nothing once every device's alert is open,
// as alerts in progress stay across a restart. 0 before the agent wrote.
constexpr const char* kWrites =
    "SELECT (SELECT count(*) FROM alerts) + (SELECT count(ended) FROM alerts) + "
    "(SELECT count(*) FROM farm_minute) + (SELECT count(*) FROM recent_even) + (SELECT count(*) FROM recent_odd)";

long long historyWrites(const std::string& path) {
    sqlite3* db = nullptr;
    long long n = 0;
    if (exists(path) && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        n = std::max(0LL, countOf(db, kWrites));
    }
    sqlite3_close(db);
    return n;
}

struct HistoryCounts {
    long long writes = 0;  // kWrites
    long long alerts = 0;
    long long doubleOpen = 0;  // devices and kinds with more than one alert in progress
};

// Opens the history as the agent would and checks it whole; `counts` gets
// its rows. A kill before the agent made its tables may
// leave no file, or one without tables, which the next start fills in. The
// connection leaves a hot journal as it found it, for the agent's next
// start to recover.
::testing::AssertionResult historyWhole(const std::string& path, HistoryCounts& counts) {
    counts = {};
    if (!exists(path)) return ::testing::AssertionSuccess();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (opened != SQLITE_OK) {
        sqlite3_close(db);
        return ::testing::AssertionFailure() << "history does not open: " << sqlite3_errstr(opened);
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    std::string verdict;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
        while (sqlite3_step(check) == SQLITE_ROW) {
            if (!verdict.empty()) verdict += "; ";
            verdict += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        }
    } else {
        verdict = sqlite3_errmsg(db);
    }
    sqlite3_finalize(check);
    const long long tables = countOf(db, "SELECT count(*) FROM sqlite_master");
    if (tables > 0) {
        counts.writes = countOf(db, kWrites);
        counts.alerts = countOf(db, "SELECT count(*) FROM alerts");
        counts.doubleOpen = countOf(db,
                                    "SELECT count(*) FROM (SELECT 1 FROM alerts WHERE ended IS NULL "
                                    "GROUP BY device, kind HAVING count(*) > 1)");
    }
    sqlite3_close(db);
    if (verdict != "ok") return ::testing::AssertionFailure() << "integrity_check: " << verdict;
    if (counts.writes < 0 || counts.alerts < 0 || counts.doubleOpen < 0) {
        return ::testing::AssertionFailure() << "the history's tables cannot be read";
    }
    if (counts.doubleOpen > 0) {
        return ::testing::AssertionFailure() << counts.doubleOpen << " devices and kinds have two alerts in progress";
    }
    return ::testing::AssertionSuccess();
}

// Changes the list through the API, one change after another, until the
// agent stops answering or it is told to stop. Runs on a thread of its own;
// its members are read once it has been joined.
struct ListChanger {
    List confirmed;  // the list as the last answered change left it
    List pending;    // what the change in flight makes of it (== confirmed when none)
    int changes = 0;
    std::string failure;     // an answer no change should get
    std::optional<json> historyError;  // the agent's, once it answered

    void run(std::mt19937_64 random, const std::atomic<bool>& stop) {
        pending = confirmed;
        // Serving from its start on; the kill may come first.
        while (!stop) {
            const ApiReply listed = callAgent("GET", "/api/devices");
            if (listed.status == 200) {
                historyError = listed.body["historyError"];
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        while (!stop) {
            std::vector<int> spare;
            std::vector<std::string> added;
            for (int n = kListed + 51; n < kListed + 51 + kSpare; ++n) {
                const std::string host = address(n);
                const auto listedEntry = std::find_if(confirmed.begin(), confirmed.end(), [&](const std::string& e) {
                    return e.starts_with(host + ":");
                });
                if (listedEntry == confirmed.end()) {
                    spare.push_back(n);
                } else {
                    added.push_back(host);
                }
            }
            const bool add = added.empty() || (!spare.empty() && random() % 2 == 0);
            ApiReply reply;
            int expected = 0;
            if (add) {
                const std::string host = address(spare[random() % spare.size()]);
                const std::string name = "m" + std::to_string(changes);
                pending.push_back(entryOf(host, 4028, name));
                expected = 201;
                reply = callAgent("POST", "/api/devices", json{{"host", host}, {"name", name}}.dump());
            } else {
                const std::string host = added[random() % added.size()];
                std::erase_if(pending, [&](const std::string& e) { return e.starts_with(host + ":"); });
                expected = 204;
                reply = callAgent("DELETE", "/api/devices/" + host + ":4028");
            }
            if (reply.status == 0) return;  // killed: the change may or may not have been saved
            if (reply.status != expected) {
                failure = "a change answered " + std::to_string(reply.status) + ": " + reply.body.dump();
                pending = confirmed;
                return;
            }
            confirmed = pending;
            ++changes;
        }
    }
};

class AgentCrashConsistency : public IsolatedHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }

    std::string stateDir() const { return corvaneConfigDir(home()); }
    std::string statePath() const { return stateFilePath(home()); }
    std::string historyPath() const { return stateDir() + "/history.sqlite3"; }
    std::vector<std::string> agentEnv() const {
        std::vector<std::string> env = isolatedEnv(home(), tmp(), bin());
        env.push_back("CORVANE_HISTORY_FLUSH_MS=100");
        return env;
    }
    bool invalidCopyLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
            if (entry.path().filename().string().starts_with("state.json.invalid")) return true;
        }
        return false;
    }
};

TEST_F(AgentCrashConsistency, EveryKillLeavesAWholeListAndAWholeHistory) {
    const std::uint64_t seed = numberFromEnv("CORVANE_RELIABILITY_SEED", kDefaultSeed);
    const int kills = static_cast<int>(numberFromEnv("CORVANE_RELIABILITY_KILLS", kDefaultKills));
    std::printf("[agent-crash] seed %llu, %d kills (CORVANE_RELIABILITY_SEED=%llu repeats this run)\n",
                static_cast<unsigned long long>(seed), kills, static_cast<unsigned long long>(seed));

    MinerSim sim;
    ASSERT_FALSE(sim.start({}, SimFarm{address(51), kListed + kSpare, 4028,
                                       {"antminer-s19-bmminer", "antminer-s9-bmminer", "avalon-1246", "braiins-s9"}}))
        << sim.errorOutput();
    json state = {{"settings", {{"pollSeconds", 0.5}, {"overheatChipCelsius", 40}, {"overheatBoardCelsius", 40}}},
                  {"devices", json::array()}};
    List list;
    for (int n = 51; n < 51 + kListed; ++n) {
        state["devices"].push_back({{"host", address(n)}, {"port", 4028}, {"name", ""}, {"group", ""}});
        list.push_back(entryOf(address(n), 4028, ""));
    }
    writeStateFile(home(), state.dump());

    // How long this agent, on this machine, takes to its first write of history.
    std::chrono::microseconds firstWrite{0};
    {
        AgentProcess agent({"--no-browser"}, agentEnv());
        const auto spawned = Clock::now();
        ASSERT_TRUE(agent.waitUntilServing(30s));
        ASSERT_TRUE(eventually([this] { return historyWrites(historyPath()) > 0; }, 30s, 10ms))
            << "the agent wrote nothing to its history";
        firstWrite = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - spawned);
        agent.stop(SIGKILL, 5s);
    }
    const std::chrono::microseconds span = std::max<std::chrono::microseconds>(kShortestKillSpan, firstWrite * 2);
    std::printf("[agent-crash] the first history write comes %lld ms after the start; kills spread over [0, %lld ms]\n",
                static_cast<long long>(firstWrite.count() / 1000), static_cast<long long>(span.count() / 1000));

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> pickKillTime(0, span.count());
    std::map<std::string, int> outcomes;
    int survived = 0;
    int failures = 0;
    int changes = 0;
    int runsThatWrote = 0;
    long long written = historyWrites(historyPath());  // by the timing run
    long long alerts = 0;
    const auto began = Clock::now();
    for (int i = 0; i < kills && failures < 5; ++i) {
        // Every other kill first waits until this run has written to the
        // history, then falls somewhere in the writes that follow: on a
        // loaded machine the start can take longer than it did in the timing
        // run, and kills timed from the start alone would then all land
        // before the first write.
        const bool afterAWrite = i % 2 == 1;
        const std::chrono::microseconds at(afterAWrite ? pickKillTime(random) / 2 : pickKillTime(random));
        SCOPED_TRACE("kill " + std::to_string(i) + (afterAWrite ? " after a write, " : " at ") +
                     std::to_string(at.count()) + " us");

        ListChanger changer;
        changer.confirmed = list;
        std::atomic<bool> stop{false};
        AgentProcess agent({"--no-browser"}, agentEnv());
        auto spawned = Clock::now();
        std::thread changing([&changer, &stop, seed = random()] { changer.run(std::mt19937_64(seed), stop); });
        if (afterAWrite) {
            EXPECT_TRUE(eventually([&] { return historyWrites(historyPath()) != written; }, 30s, 10ms))
                << "this run wrote nothing to the history";
            spawned = Clock::now();
        }
        std::this_thread::sleep_until(spawned + at);
        const bool ranUntilKilled = agent.running();
        const auto ending = agent.stop(SIGKILL, 5s);
        stop = true;
        changing.join();
        ASSERT_TRUE(ending.ended);
        changes += changer.changes;

        bool whole = ranUntilKilled;
        EXPECT_TRUE(ranUntilKilled) << "the agent ended before the kill";
        if (!changer.failure.empty()) {
            ADD_FAILURE() << changer.failure;
            whole = false;
        }
        if (changer.historyError && !changer.historyError->is_null()) {
            ADD_FAILURE() << "history after a restart: " << changer.historyError->dump();
            whole = false;
        }
        List after;
        const auto listRead = readList(statePath(), after);
        EXPECT_TRUE(listRead);
        if (!listRead) {
            whole = false;
        } else if (after == changer.confirmed) {
            ++outcomes[changer.pending == changer.confirmed ? "no change in flight" : "change in flight not saved"];
        } else if (after == changer.pending) {
            ++outcomes["change in flight saved, not answered"];
        } else {
            ADD_FAILURE() << "state.json holds neither the list before nor after the change in flight";
            whole = false;
        }
        if (exists(statePath() + ".new")) ++outcomes["a half-written state.json.new left beside it"];
        if (invalidCopyLeft()) {
            ADD_FAILURE() << "the agent found state.json invalid and kept a copy";
            whole = false;
        }

        HistoryCounts now;
        const auto history = historyWhole(historyPath(), now);
        EXPECT_TRUE(history);
        if (!history) whole = false;
        if (now.writes != written) ++runsThatWrote;
        written = now.writes;
        alerts = std::max(alerts, now.alerts);

        if (listRead) list = after;
        if (whole) {
            ++survived;
        } else {
            ++failures;
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - began).count();

    // A last start over what the kills left: the list as the file has it,
    // history kept, and an orderly end.
    {
        AgentProcess agent({"--no-browser"}, agentEnv());
        ASSERT_TRUE(agent.waitUntilServing());
        const ApiReply listed = callAgent("GET", "/api/devices");
        ASSERT_EQ(listed.status, 200);
        EXPECT_EQ(listed.body["historyError"], nullptr);
        List served;
        for (const json& device : listed.body["devices"]) {
            served.push_back(
                entryOf(device["host"].get<std::string>(), device["port"].get<int>(), device["name"].get<std::string>()));
        }
        List sortedFile = list;
        std::sort(sortedFile.begin(), sortedFile.end());
        std::sort(served.begin(), served.end());
        EXPECT_EQ(served, sortedFile);
        const auto ending = agent.stop(SIGTERM, 5s);
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.code, 0);
    }
    EXPECT_FALSE(sim.stop()) << sim.errorOutput();

    std::printf("[agent-crash] kills survived: %d of %d in %.0f s (seed %llu); %d list changes answered\n", survived,
                kills, took, static_cast<unsigned long long>(seed), changes);
    for (const auto& [outcome, count] : outcomes) std::printf("[agent-crash]   %4d  %s\n", count, outcome.c_str());
    std::printf("[agent-crash] %d runs wrote to the history before their kill; %lld alert rows in the end\n",
                runsThatWrote, alerts);
    EXPECT_EQ(survived, kills);
    // Kills that all miss the writes would prove nothing.
    EXPECT_GT(outcomes["change in flight saved, not answered"] + outcomes["a half-written state.json.new left beside it"],
              0);
    EXPECT_GE(runsThatWrote, kills / 2);
}

}  // namespace
}  // namespace corvane::testing
