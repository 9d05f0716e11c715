// A real Prometheus (Debian package prometheus) scraping the real agent with
// simulated miners, evaluating docs/prometheus/corvane-rules.yml: its alerts
// are the agent's own. The miners live on 127.0.45.61-63; Prometheus listens
// on 127.0.0.1:9090 in the test's own network namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "eventually.h"
#include "loopback_http.h"
#include "miner_sim_client.h"
#include "run_program.h"
#include "test_env.h"
#include "test_locations.h"
#include "time_limits.h"

extern char** environ;

namespace corvane::test::location {
extern const char* const prometheus;  // "...-NOTFOUND" where it is not installed
}

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint16_t kPrometheusPort = 9090;

// Prometheus in the background, its output in `log`; killed and reaped with
// the object.
class PrometheusProcess {
public:
    PrometheusProcess(const std::string& exe, const std::string& folder) {
        const std::string log = folder + "/prometheus.log";
        std::vector<std::string> args = {exe, "--config.file=" + folder + "/prometheus.yml",
                                         "--storage.tsdb.path=" + folder + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PrometheusProcess() {
        if (pid_ > 0) killAndReap(pid_);
    }
    PrometheusProcess(const PrometheusProcess&) = delete;
    PrometheusProcess& operator=(const PrometheusProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// GET `target` from Prometheus' API: its JSON, or null. HTTP/1.0, so that
// the body comes whole rather than in chunks, until the server closes.
json prometheusApi(const std::string& target) {
    const std::string raw =
        testing::exchange(kPrometheusPort, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(kPrometheusPort) + "\r\n\r\n");
    const auto body = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.0 200") || body == std::string::npos) return nullptr;
    return json::parse(raw.substr(body + 4), nullptr, false);
}

using Alerts = std::set<std::pair<std::string, std::string>>;  // {kind, device}

// The alerts firing in Prometheus, by the kind label the rules give them.
Alerts prometheusAlerts() {
    Alerts out;
    const json reply = prometheusApi("/api/v1/alerts");
    if (!reply.is_object()) return out;
    for (const json& alert : reply["data"]["alerts"]) {
        if (alert["state"] == "firing") out.emplace(alert["labels"]["kind"], alert["labels"]["device"]);
    }
    return out;
}

// The alerts in progress in the agent.
Alerts agentAlerts() {
    Alerts out;
    const json listed = agentJson("/api/devices");
    if (!listed.is_object()) return out;
    for (const json& device : listed["devices"]) {
        for (const json& alert : device["alerts"]) out.emplace(alert["kind"], device["id"]);
    }
    return out;
}

std::string describe(const Alerts& alerts) {
    std::string text;
    for (const auto& [kind, device] : alerts) text += kind + "@" + device + " ";
    return text;
}

class AgentPrometheus : public IsolatedHomeTest {
protected:
    void SetUp() override {
        prometheus_ = test::location::prometheus;
        if (access(prometheus_.c_str(), X_OK) != 0) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
        ASSERT_TRUE(agentPortFree());
        ASSERT_FALSE(canConnect(kPrometheusPort));
    }

    std::string prometheus_;
};

TEST_F(AgentPrometheus, TheFarmRulesFireAsTheAgentsOwnAlerts) {
    MinerSim sim;
    // Profiles whose summary the simulator can change member by member; the
    // third answers unreadably, which is not offline.
    ASSERT_FALSE(sim.start({{"127.0.45.61", 4028, "antminer-s9-bmminer"},
                            {"127.0.45.62", 4028, "antminer-s9-bmminer"},
                            {"127.0.45.63", 4028, "antminer-s9-bmminer", "http"}}))
        << sim.errorOutput();
    // Offline after 6 s for the agent; the rules' five minutes become 6 s too.
    writeStateFile(home(), R"({"settings":{"pollSeconds":1,"offlineMinutes":0.1},)"
                           R"("devices":[{"host":"127.0.45.61"},{"host":"127.0.45.62"},{"host":"127.0.45.63"}]})");
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/docs/prometheus/corvane-rules.yml");
    std::stringstream rules;
    rules << in.rdbuf();
    std::string text = rules.str();
    const auto wait = text.find("for: 5m");
    ASSERT_NE(wait, std::string::npos);
    text.replace(wait, 7, "for: 6s");
    const std::string folder = tmp();
    std::ofstream(folder + "/corvane-rules.yml") << text;
    std::ofstream(folder + "/prometheus.yml")
        << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
           "rule_files: [corvane-rules.yml]\n"
           "scrape_configs:\n"
           "  - job_name: corvane\n"
           "    static_configs: [{targets: [\"127.0.0.1:8844\"], labels: {instance: site-north}}]\n";

    AgentProcess agent({"--no-browser"}, isolatedEnv(home(), tmp(), bin()));
    ASSERT_TRUE(agent.waitUntilServing());
    PrometheusProcess prometheus(prometheus_, folder);
    ASSERT_TRUE(prometheus.started());
    // Readings of every miner that answers usably, in Prometheus for a few scrapes.
    const auto scraped = [] {
        const json reply = prometheusApi("/api/v1/query?query=count_over_time(corvane_device_uptime_seconds%5B1m%5D)");
        if (!reply.is_object()) return false;
        const json result = reply["data"]["result"];
        return result.size() == 2 && std::stoi(result[0]["value"][1].get<std::string>()) >= 3 &&
               std::stoi(result[1]["value"][1].get<std::string>()) >= 3;
    };
    ASSERT_TRUE(eventually(scraped, scaledLimit(20s), 200ms)) << readFile(folder + "/prometheus.log");
    EXPECT_TRUE(prometheusAlerts().empty()) << describe(prometheusAlerts());
    EXPECT_TRUE(agentAlerts().empty()) << describe(agentAlerts());

    // One restarts, one stops answering.
    ASSERT_FALSE(sim.set("127.0.45.61:4028", "summary", "/SUMMARY/0/Elapsed", "40"));
    ASSERT_FALSE(sim.stopMiner("127.0.45.62:4028"));
    const Alerts expected = {{"offline", "127.0.45.62:4028"}, {"rebooted", "127.0.45.61:4028"}};
    EXPECT_TRUE(eventually([&] { return agentAlerts() == expected; }, scaledLimit(20s), 200ms))
        << describe(agentAlerts());
    EXPECT_TRUE(eventually([&] { return prometheusAlerts() == expected; }, scaledLimit(20s), 200ms))
        << describe(prometheusAlerts()) << "\n" << readFile(folder + "/prometheus.log");

    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

}  // namespace
}  // namespace corvane::testing
