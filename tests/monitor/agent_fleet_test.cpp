// The real agent on port 8844 with simulated miners: the device list
// through the API, polling, offline and back, state.json across restarts
// and installs, and a stop signal in the middle of it all. The miners live
// on 127.0.44.x and 127.0.45.x (the blocks this program claims); nothing
// leaves this machine.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "child_reaper.h"
#include "eventually.h"
#include "installer/state_file.h"
#include "loopback_http.h"
#include "miner_sim_client.h"
#include "run_program.h"
#include "test_env.h"
#include "time_limits.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint16_t kPort = 8844;

json devicesById() {
    json byId = json::object();
    const ApiReply listed = callAgent("GET", "/api/devices");
    if (listed.status != 200) return byId;
    for (const auto& device : listed.body["devices"]) byId[device["id"].get<std::string>()] = device;
    return byId;
}

bool hasReadings(const json& d) {
    return d.is_object() && d.value("online", false) && d["model"].is_string() && d["hashrate"].is_number() &&
           (d["temperatureChip"].is_number() || d["temperatureBoard"].is_number()) && !d["fans"].empty() &&
           !d["pools"].empty();
}

class AgentFleet : public IsolatedHomeTest {
protected:
    // Adopts the agents an installer starts detached and kills what is left
    // of them when the test ends, failed assertions included. Declared
    // first, so that it runs after the members that stop their own programs.
    ChildReaper reaper_;
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }
    std::vector<std::string> agentEnv() const { return isolatedEnv(home(), tmp(), bin()); }
    std::string statePath() const { return stateFilePath(home()); }
    void writeState(std::string_view content) { writeStateFile(home(), content); }
    json readState() const { return json::parse(readFile(statePath())); }
};

TEST_F(AgentFleet, PollsTheDevicesListedThroughTheApi) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.44.1", 4028, "antminer-s19-bmminer"}, {"127.0.44.2", 4028, "antminer-s17-hiveon"}}))
        << sim.errorOutput();
    writeState(R"({"settings":{"pollSeconds":1}})");
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());

    // A new device is polled at once: its readings come within one interval.
    for (const char* body : {R"({"host":"127.0.44.1","name":"S19","group":"rack 1"})", R"({"host":"127.0.44.2"})"}) {
        const ApiReply added = callAgent("POST", "/api/devices", body);
        ASSERT_EQ(added.status, 201) << added.body.dump();
    }
    EXPECT_TRUE(eventually([] { return hasReadings(agentDevice("127.0.44.1:4028")); }, 1500ms))
        << agentDevice("127.0.44.1:4028").dump();
    EXPECT_TRUE(eventually([] { return hasReadings(agentDevice("127.0.44.2:4028")); }, 1500ms))
        << agentDevice("127.0.44.2:4028").dump();
    const json listed = callAgent("GET", "/api/devices").body;
    EXPECT_EQ(listed["totals"]["devices"], 2);
    EXPECT_EQ(listed["totals"]["online"], 2);
    EXPECT_GT(listed["totals"]["hashrate"].get<double>(), 0);

    // Renamed: in the answer, the list and the file.
    const ApiReply renamed = callAgent("PUT", "/api/devices/127.0.44.2:4028", R"({"name":"S17","group":"rack 2"})");
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body["name"], "S17");
    EXPECT_EQ(devicesById()["127.0.44.2:4028"]["group"], "rack 2");
    EXPECT_EQ(readState()["devices"][1], json({{"host", "127.0.44.2"}, {"port", 4028}, {"name", "S17"}, {"group", "rack 2"}}));

    // Stopped, it is offline within two intervals and keeps its readings.
    ASSERT_FALSE(sim.stopMiner("127.0.44.2:4028"));
    EXPECT_TRUE(eventually([] { return !agentDevice("127.0.44.2:4028").value("online", true); }, 2500ms));
    const json offline = agentDevice("127.0.44.2:4028");
    EXPECT_EQ(offline["error"], "conexão recusada");
    EXPECT_TRUE(offline["offlineSince"].is_string());
    EXPECT_TRUE(offline["model"].is_string()) << offline.dump();
    // Started again, it comes back (within the back-off of a failing miner).
    ASSERT_FALSE(sim.startMiner("127.0.44.2:4028"));
    EXPECT_TRUE(eventually([] { return hasReadings(agentDevice("127.0.44.2:4028")); }, 10s));
    EXPECT_EQ(agentDevice("127.0.44.2:4028")["offlineSince"], nullptr);

    // Removed, it is no longer contacted.
    ASSERT_EQ(callAgent("DELETE", "/api/devices/127.0.44.1:4028").status, 204);
    EXPECT_EQ(callAgent("GET", "/api/devices/127.0.44.1:4028").status, 404);
    std::this_thread::sleep_for(300ms);  // an exchange in flight may still end
    const auto contacts = sim.count("127.0.44.1:4028");
    ASSERT_TRUE(contacts);
    // The device still listed is polled twice more meanwhile: the agent is
    // polling, and the removed one is not among what it polls.
    const std::uint64_t other = sim.count("127.0.44.2:4028").value_or(0);
    ASSERT_TRUE(eventually([&] { return sim.count("127.0.44.2:4028").value_or(0) >= other + 2; }, 10s));
    EXPECT_EQ(sim.count("127.0.44.1:4028").value_or(0), *contacts);
    EXPECT_EQ(readState()["devices"].size(), 1u);

    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// A miner that answers with replies nobody can read is not offline: the
// three states apart, the totals counting them apart, no offline alert for
// the one that answers; and the routes the pages ask besides the list.
TEST_F(AgentFleet, TellsOnlineOfflineAndUnreadableApart) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.44.11", 4028, "antminer-s19-bmminer"},
                            {"127.0.44.12", 4028, "antminer-s19-bmminer", "http"},
                            {"127.0.44.13", 4028, "antminer-s19-bmminer"}}))
        << sim.errorOutput();
    ASSERT_FALSE(sim.stopMiner("127.0.44.13:4028"));
    writeState(R"({"settings":{"pollSeconds":1,"offlineMinutes":0.1,"hashrateLowPercent":70},)"
               R"("devices":[{"host":"127.0.44.11"},{"host":"127.0.44.12"},{"host":"127.0.44.13"}]})");
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());

    // Past the offline time of 6 s: the stopped one's alert is open, and the
    // one that answers unreadably, failing since the same start, was polled
    // again after that (within its back-off) without an alert of its own.
    ASSERT_TRUE(eventually([] { return hasReadings(agentDevice("127.0.44.11:4028")); }, scaledLimit(5s)));
    ASSERT_TRUE(eventually([] { return !agentDevice("127.0.44.13:4028")["alerts"].empty(); }, scaledLimit(20s), 100ms))
        << agentDevice("127.0.44.13:4028").dump();
    const std::uint64_t unreadablePolls = sim.count("127.0.44.12:4028").value_or(0);
    ASSERT_TRUE(eventually([&] { return sim.count("127.0.44.12:4028").value_or(0) > unreadablePolls; },
                           scaledLimit(30s), 100ms));
    // One list, its devices and totals read together: on a loaded machine
    // (a sanitizer build among other tests) a poll of the online one can
    // come late enough for a moment to count it out, so the list is asked
    // again until it shows the three states.
    json listed;
    json byId = json::object();
    const auto threeStates = [&] {
        listed = callAgent("GET", "/api/devices").body;
        byId = json::object();
        for (const auto& d : listed["devices"]) byId[d["id"].get<std::string>()] = d;
        return byId["127.0.44.11:4028"]["state"] == "online" && byId["127.0.44.12:4028"]["state"] == "unreadable" &&
               byId["127.0.44.13:4028"]["state"] == "offline";
    };
    EXPECT_TRUE(eventually(threeStates, scaledLimit(5s), 100ms)) << listed.dump();
    const json& online = byId["127.0.44.11:4028"];
    const json& unreadable = byId["127.0.44.12:4028"];
    const json& offline = byId["127.0.44.13:4028"];
    EXPECT_EQ(online["state"], "online");
    EXPECT_EQ(online["error"], nullptr);
    EXPECT_TRUE(online["stateSince"].is_string());
    EXPECT_EQ(unreadable["state"], "unreadable") << unreadable.dump();
    EXPECT_EQ(unreadable["online"], false);
    EXPECT_EQ(unreadable["offlineSince"], nullptr);
    EXPECT_TRUE(unreadable["error"].is_string() &&
                unreadable["error"].get<std::string>().starts_with("resposta inválida")) << unreadable["error"];
    EXPECT_EQ(unreadable["alerts"], json::array()) << unreadable.dump();
    EXPECT_EQ(offline["state"], "offline") << offline.dump();
    EXPECT_TRUE(offline["offlineSince"].is_string());
    ASSERT_EQ(offline["alerts"].size(), 1u) << offline.dump();
    EXPECT_EQ(offline["alerts"][0]["kind"], "offline");
    EXPECT_EQ(offline["alerts"][0]["title"], "Offline");

    const json& totals = listed["totals"];
    EXPECT_EQ(totals["devices"], 3);
    EXPECT_EQ(totals["online"], 1);
    EXPECT_EQ(totals["offline"], 1);
    EXPECT_EQ(totals["unreadable"], 1);
    EXPECT_EQ(totals["alerts"], 1);
    EXPECT_EQ(totals["hashrate"], online["hashrate"]);
    const json log = callAgent("GET", "/api/alerts").body["alerts"];
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["device"], "127.0.44.13:4028");
    EXPECT_EQ(log[0]["title"], "Offline");

    // History: 404 for a device not listed, as for the device itself.
    for (const char* path : {"/api/devices/127.0.44.99:4028", "/api/devices/127.0.44.99:4028/history"}) {
        SCOPED_TRACE(path);
        const ApiReply unknown = callAgent("GET", path);
        EXPECT_EQ(unknown.status, 404);
        EXPECT_EQ(unknown.body, json({{"error", "equipamento não encontrado"}}));
    }
    EXPECT_EQ(callAgent("GET", "/api/devices/127.0.44.11:4028/history?hours=1").status, 200);

    // The rules in words, with the settings' values, in the fixed order.
    const ApiReply kinds = callAgent("GET", "/api/alert-kinds");
    ASSERT_EQ(kinds.status, 200);
    std::vector<std::string> ids;
    for (const json& kind : kinds.body["kinds"]) {
        ids.push_back(kind["id"]);
        EXPECT_TRUE(kind["title"].is_string() && kind["rule"].is_string()) << kind.dump();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"offline", "overheat", "hashrateLow", "poolDead", "fanStopped", "rebooted"}));
    EXPECT_EQ(kinds.body["kinds"][3]["title"], "Pool sem resposta");
    const std::string offlineRule = kinds.body["kinds"][0]["rule"];
    EXPECT_NE(offlineRule.find("6 s"), std::string::npos) << offlineRule;
    const std::string lowRule = kinds.body["kinds"][2]["rule"];
    EXPECT_NE(lowRule.find("70%"), std::string::npos) << lowRule;
    EXPECT_NE(lowRule.find("15 min"), std::string::npos) << lowRule;
    EXPECT_NE(lowRule.find("24 h"), std::string::npos) << lowRule;

    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// The alerts of kind rebooted in the log, oldest first, of `id`.
std::vector<json> rebootsOf(const std::string& id) {
    std::vector<json> out;
    const json alerts = agentJson("/api/alerts?limit=500");
    if (!alerts.is_object()) return out;
    for (const json& alert : alerts["alerts"]) {
        if (alert["kind"] == "rebooted" && alert["device"] == id) out.insert(out.begin(), alert);
    }
    return out;
}

// A miner whose uptime goes back, at once or while it was stopped, gets one
// rebooted alert in the log and in /metrics; /metrics tells a stopped miner
// from one that answers unreadably.
TEST_F(AgentFleet, AMinerThatRestartsHasOneRebootedAlert) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.44.51", 4028, "antminer-s17-hiveon"},
                            {"127.0.44.52", 4028, "antminer-s17-hiveon"},
                            {"127.0.44.53", 4028, "antminer-s19-bmminer", "http"}}))
        << sim.errorOutput();
    writeState(R"({"settings":{"pollSeconds":1},)"
               R"("devices":[{"host":"127.0.44.51"},{"host":"127.0.44.52"},{"host":"127.0.44.53"}]})");
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    for (const char* id : {"127.0.44.51:4028", "127.0.44.52:4028"}) {
        ASSERT_TRUE(eventually([id] { return hasReadings(agentDevice(id)); }, scaledLimit(5s))) << id;
    }

    // Restarted between two polls: one alert, in progress, however many polls follow.
    const Error set = sim.set("127.0.44.51:4028", "summary", "/SUMMARY/0/Elapsed", "30");
    ASSERT_FALSE(set) << set.text();
    ASSERT_TRUE(eventually([] { return !rebootsOf("127.0.44.51:4028").empty(); }, scaledLimit(5s)));
    const std::uint64_t polled = sim.count("127.0.44.51:4028").value_or(0);
    ASSERT_TRUE(eventually([&] { return sim.count("127.0.44.51:4028").value_or(0) >= polled + 3; }, scaledLimit(10s)));
    const auto reboots = rebootsOf("127.0.44.51:4028");
    ASSERT_EQ(reboots.size(), 1u) << json(reboots).dump();
    EXPECT_EQ(reboots[0]["title"], "Reinício");
    EXPECT_EQ(reboots[0]["ended"], nullptr);
    const json device = agentDevice("127.0.44.51:4028");
    ASSERT_EQ(device["alerts"].size(), 1u) << device.dump();
    EXPECT_EQ(device["alerts"][0]["kind"], "rebooted");

    // Restarted while it was stopped: seen when it answers again.
    ASSERT_FALSE(sim.stopMiner("127.0.44.52:4028"));
    ASSERT_TRUE(eventually([] { return !agentDevice("127.0.44.52:4028").value("online", true); }, scaledLimit(5s)));
    EXPECT_TRUE(rebootsOf("127.0.44.52:4028").empty());
    ASSERT_FALSE(sim.startMiner("127.0.44.52:4028"));
    ASSERT_FALSE(sim.set("127.0.44.52:4028", "summary", "/SUMMARY/0/Elapsed", "20"));
    EXPECT_TRUE(eventually([] { return rebootsOf("127.0.44.52:4028").size() == 1; }, scaledLimit(15s)));

    const HttpReply metrics = agentRequest("GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    for (const char* line : {R"(corvane_device_alert{device="127.0.44.51:4028",kind="rebooted",title="Reinício"} 1)",
                             R"(corvane_device_offline{device="127.0.44.51:4028"} 0)",
                             R"(corvane_device_offline{device="127.0.44.53:4028"} 0)"}) {
        EXPECT_NE(metrics.body.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << metrics.body;
    }
    ASSERT_FALSE(sim.stopMiner("127.0.44.53:4028"));
    EXPECT_TRUE(eventually([] {
        return agentRequest("GET", "/metrics").body.find(R"(corvane_device_offline{device="127.0.44.53:4028"} 1)") !=
               std::string::npos;
    }, scaledLimit(5s)));

    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

TEST_F(AgentFleet, StateFileKeepsEveryMemberAndTheListAcrossARestart) {
    const std::string installerMembers =
        R"({"devices":[{"ip":"127.0.44.20","hashrate":110.5}],"zeta":[1.0,2.5,"fim"],)"
        R"("settings":{"desktopSetupVersion":1,"startWithSystem":true,"startupConfigured":true,"pollSeconds":1}})";
    writeState(installerMembers);
    {
        AgentProcess agent({"--no-browser"}, agentEnv());
        ASSERT_TRUE(agent.waitUntilServing());
        ASSERT_EQ(callAgent("POST", "/api/devices", R"({"host":"127.0.44.3","name":"A"})").status, 201);
        ASSERT_EQ(callAgent("POST", "/api/devices", R"({"host":"::1","port":4999})").status, 201);
        const auto ending = agent.stop(SIGTERM, 5s);
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.code, 0);
        EXPECT_LT(ending.took, scaledLimit(200ms));
    }
    json expected = json::parse(installerMembers);
    expected["devices"].push_back({{"host", "127.0.44.3"}, {"port", 4028}, {"name", "A"}, {"group", ""}});
    expected["devices"].push_back({{"host", "::1"}, {"port", 4999}, {"name", ""}, {"group", ""}});
    EXPECT_EQ(readState(), expected);
    EXPECT_EQ(fileMode(statePath()), 0600u);
    EXPECT_FALSE(exists(statePath() + ".new"));

    AgentProcess again({"--no-browser"}, agentEnv());
    ASSERT_TRUE(again.waitUntilServing());
    const json listed = callAgent("GET", "/api/devices").body;
    ASSERT_EQ(listed["devices"].size(), 2u);
    EXPECT_EQ(listed["devices"][0]["id"], "127.0.44.3:4028");
    EXPECT_EQ(listed["devices"][1]["id"], "[::1]:4999");
    EXPECT_EQ(listed["unreadable"], json::parse(R"([{"ip":"127.0.44.20","hashrate":110.5}])"));
    EXPECT_EQ(callAgent("GET", "/api/status").body["startWithSystem"], true);
    EXPECT_EQ(again.stop(SIGTERM, 5s).code, 0);
}

TEST_F(AgentFleet, AnInvalidStateFileIsShownAndKeptAside) {
    const std::string invalid = R"({"devices":[{"host":"127.0.44.4"}],)";
    writeState(invalid);
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    const json listed = callAgent("GET", "/api/devices").body;
    EXPECT_EQ(listed["devices"], json::array());
    ASSERT_TRUE(listed["stateError"].is_string()) << listed.dump();
    EXPECT_TRUE(listed["stateError"].get<std::string>().starts_with("state.json inválido: "));
    std::this_thread::sleep_for(1500ms);  // past the agent's look at the file
    EXPECT_EQ(readFile(statePath()), invalid);

    ASSERT_EQ(callAgent("POST", "/api/devices", R"({"host":"127.0.44.4"})").status, 201);
    const json after = callAgent("GET", "/api/devices").body;
    EXPECT_EQ(after["stateError"], nullptr);
    ASSERT_TRUE(after["invalidStateCopy"].is_string());
    EXPECT_EQ(readFile(after["invalidStateCopy"]), invalid);
    EXPECT_EQ(after["devices"][0]["id"], "127.0.44.4:4028");
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

TEST_F(AgentFleet, SeesChangesThatAnotherProgramMakesToTheFile) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.44.5", 4028, "antminer-s19-bmminer"}})) << sim.errorOutput();
    writeState(R"({"settings":{"pollSeconds":1}})");
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    writeFile(statePath() + ".tmp", R"({"devices":[{"host":"127.0.44.5"}],"settings":{"pollSeconds":1}})", 0600);
    ASSERT_EQ(::rename((statePath() + ".tmp").c_str(), statePath().c_str()), 0);
    // Polled without anyone asking the agent: it looks at the file every second.
    EXPECT_TRUE(eventually([&sim] { return sim.count("127.0.44.5:4028").value_or(0) > 0; }, 2500ms));
    EXPECT_EQ(callAgent("GET", "/api/status").body["devices"], 1);
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// The installer (here: its code, run by this test's process) records the
// start-up preference while the agent, in its own process, writes the
// devices and settings the dashboard changes. Both rewrite the whole file,
// and both write into "settings": whichever writes without the other's last
// change loses members.
TEST_F(AgentFleet, InstallerAndAgentWritingTogetherKeepEachOthersMembers) {
    writeState(R"({"settings":{"pollSeconds":60},"laterVersion":{"kept":true}})");
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());

    std::atomic<bool> stop{false};
    std::atomic<bool> lastPreference{false};
    int saves = 0;
    std::string installerError;
    std::thread installerWrites([&] {
        for (int n = 0; !stop || n < 20; ++n) {
            const bool preference = n % 2 == 0;
            if (Error err = ::corvane::installer::saveStartupPreference(preference)) {
                installerError = err.text();
                return;
            }
            lastPreference = preference;
            ++saves;
        }
    });
    std::vector<std::string> added;
    int lastPercent = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string host = "127.0.44." + std::to_string(200 + i);
        const ApiReply device = callAgent("POST", "/api/devices", R"({"host":")" + host + R"("})");
        EXPECT_EQ(device.status, 201) << device.body.dump();
        if (device.status == 201) added.push_back(host);
        const ApiReply settings = callAgent("PUT", "/api/settings", json{{"hashrateLowPercent", 50 + i}}.dump());
        EXPECT_EQ(settings.status, 200) << settings.body.dump();
        if (settings.status == 200) lastPercent = 50 + i;
    }
    stop = true;
    installerWrites.join();
    ASSERT_EQ(installerError, "");
    EXPECT_GE(saves, 20);

    const json state = readState();
    std::vector<std::string> listed;
    for (const json& d : state["devices"]) listed.push_back(d.value("host", ""));
    EXPECT_EQ(listed, added);
    EXPECT_EQ(state["settings"]["hashrateLowPercent"], lastPercent);
    EXPECT_EQ(state["settings"]["pollSeconds"], 60);
    EXPECT_EQ(state["settings"]["startWithSystem"], lastPreference.load());
    EXPECT_EQ(state["settings"]["startupConfigured"], true);
    EXPECT_EQ(state["laterVersion"], json({{"kept", true}}));
    // The agent's own view agrees with the file.
    EXPECT_EQ(callAgent("GET", "/api/status").body["devices"], added.size());
    EXPECT_EQ(callAgent("GET", "/api/settings").body["hashrateLowPercent"], lastPercent);
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// Busy: a hundred miners polled as often as the agent polls (0.5 s stored,
// read as the 1 s minimum), some misbehaving, and the list changing through
// the API when the signal comes.
TEST_F(AgentFleet, StopSignalEndsItFastWithTheFileWhole) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.45.201", 4028, "antminer-s19-bmminer", "silent"},
                            {"127.0.45.202", 4028, "antminer-s19-bmminer", "slow"},
                            {"127.0.45.203", 4028, "antminer-s19-bmminer", "never-close"}},
                           SimFarm{"127.0.45.1", 100, 4028, {"antminer-s19-bmminer", "antminer-s9-bmminer"}}))
        << sim.errorOutput();
    json state = {{"settings", {{"pollSeconds", 0.5}}}, {"devices", json::array()}};
    for (int i = 1; i <= 100; ++i) state["devices"].push_back({{"host", "127.0.45." + std::to_string(i)}});
    for (int i = 201; i <= 203; ++i) state["devices"].push_back({{"host", "127.0.45." + std::to_string(i)}});
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        writeState(state.dump());
        AgentProcess agent({"--no-browser"}, agentEnv());
        ASSERT_TRUE(agent.waitUntilServing());
        ASSERT_TRUE(eventually([] { return callAgent("GET", "/api/status").body.value("online", 0) >= 50; }, 5s));

        std::atomic<bool> stop{false};
        std::thread changer([&stop] {
            for (int n = 0; !stop; ++n) {
                const std::string id = "127.0.44." + std::to_string(100 + n % 50) + ":4028";
                callAgent("POST", "/api/devices", R"({"host":")" + id.substr(0, id.find(':')) + R"("})");
                callAgent("DELETE", "/api/devices/" + id);
            }
        });
        std::this_thread::sleep_for(300ms);
        const auto ending = agent.stop(sig, 5s);
        stop = true;
        changer.join();
        ASSERT_TRUE(ending.ended);
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.code, 0);
        EXPECT_LT(ending.took, scaledLimit(200ms));
        // Whole: it parses, and holds the listed miners plus at most the one
        // added last.
        const json after = readState();
        EXPECT_GE(after["devices"].size(), 103u);
        EXPECT_LE(after["devices"].size(), 104u);
        EXPECT_FALSE(exists(statePath() + ".new"));
    }
}

// The installer stops the running agent before it replaces it and starts
// the new one; the list the user made stays.
TEST_F(AgentFleet, AnInstallOverARunningAgentKeepsTheList) {
    const std::string exe = home() + "/.local/share/corvane-monitor/corvane-monitor";
    RunOptions options;
    options.env = agentEnv();
    options.timeout = 60s;
    const auto first = runProgram(CORVANE_INSTALLER, {"--silent"}, options);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(eventually([] { return callAgent("GET", "/api/status").status == 200; }, 10s));
    ASSERT_EQ(callAgent("POST", "/api/devices", R"({"host":"127.0.44.6","name":"mantido"})").status, 201);

    const auto second = runProgram(CORVANE_INSTALLER, {"--silent"}, options);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(eventually([] { return devicesById().contains("127.0.44.6:4028"); }, 10s));
    EXPECT_EQ(devicesById()["127.0.44.6:4028"]["name"], "mantido");
    const json state = readState();
    EXPECT_EQ(state["settings"]["startupConfigured"], true);
    EXPECT_EQ(state["devices"].size(), 1u);

    const auto agents = findProcesses(exe);
    EXPECT_EQ(agents.size(), 1u);
    for (pid_t pid : agents) killAndReap(pid);
    EXPECT_TRUE(eventually([] { return !canConnect(kPort); }, 5s));
}

}  // namespace
}  // namespace corvane::testing
