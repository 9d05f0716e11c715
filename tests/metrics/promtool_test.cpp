// The /metrics text of a 20-device fleet through a real parser and linter:
// `promtool check metrics` (Debian package prometheus).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/exec_lookup.h"
#include "monitor/web/metrics.h"
#include "run_program.h"
#include "test_env.h"
#include "test_locations.h"

namespace corvane::monitor::web {
namespace {

using namespace std::chrono_literals;
using miners::Snapshot;

// A mix of what a farm shows: makes with and without per-board figures,
// firmware text that needs escaping, devices offline or never seen, alerts.
std::vector<DeviceMetrics> twentyDevices() {
    std::vector<DeviceMetrics> devices;
    for (int i = 1; i <= 20; ++i) {
        DeviceMetrics device;
        device.id = "127.0.5." + std::to_string(i) + ":4028";
        device.online = i % 7 != 0;
        if (i % 10 != 3) {
            Snapshot s;
            s.make = i % 3 == 0 ? "Whatsminer" : "Antminer";
            s.model = i % 4 == 0 ? "S19j \"Pro\"\\\nedição" : "Antminer S19";
            s.hashrate = 95e12 + i * 1e11;
            if (i % 2 == 0) s.hashrateExpected = 100e12;
            if (s.make == "Whatsminer") {
                s.temperatureChip = 70.5;
            } else {
                for (int b = 0; b < 3; ++b) s.boards.push_back({b, 31e12, 70.0 + b, 60.0 + b, 76});
            }
            s.fans = {5400, 5460, i % 5 == 0 ? 0.0 : 5500};
            s.pools = {{"stratum+tcp://pool.example:3333", "w.1", true, true, 500, 2},
                       {"stratum+tcp://pool.example:3333", "w.2", i % 2 == 0, false, 0, 0}};
            s.accepted = 1000 + i;
            s.rejected = i;
            if (i % 3 != 0) s.hardwareErrors = i * 2;
            s.uptimeSeconds = 3600.5 * i;
            if (i % 2 == 1) s.powerWatts = 3000 + i;
            device.snapshot = std::make_shared<const miners::Snapshot>(s);
        }
        if (!device.online) device.alerts.push_back(rules::AlertKind::offline);
        if (i % 5 == 0) device.alerts.push_back(rules::AlertKind::fanStopped);
        devices.push_back(std::move(device));
    }
    return devices;
}

class Promtool : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = exec::lookPath("promtool");
        if (!found) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
        promtool_ = *found;
    }

    testing::RunResult check(const std::string& text) {
        testing::RunOptions options;
        options.input = text;
        return promtool({"check", "metrics"}, options);
    }

    testing::RunResult promtool(const std::vector<std::string>& args, testing::RunOptions options = {}) {
        options.env = testing::withSanitizerOptions({"HOME=" + home_.path(), "TMPDIR=" + home_.path()});
        return testing::runProgram(promtool_, args, options);
    }

    std::string promtool_;
    testing::TempDir home_;
};

TEST_F(Promtool, AcceptsTheTextOfTwentyDevices) {
    poll::PollStats stats;
    for (int i = 0; i < 100; ++i) stats.record(poll::kPollOutcomes[i % 3], std::chrono::milliseconds(i * 37));
    const std::string text = renderMetrics(twentyDevices(), stats.totals());

    const auto result = check(text);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out + result.err, "");

    // promtool lets a repeated series pass; Prometheus would drop the scrape's duplicates.
    std::set<std::string> series;
    int up = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) continue;
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << line;
        if (line.starts_with("corvane_device_up{")) ++up;
    }
    EXPECT_EQ(up, 20);
}

TEST_F(Promtool, RefusesAnUnescapedQuoteAndAMissingHelp) {
    // The check itself can fail: the same text with one label value left raw,
    // and with a family's HELP line dropped.
    const std::string text = renderMetrics(twentyDevices(), poll::PollStats{}.totals());
    std::string raw = text;
    const std::string escaped = R"(S19j \"Pro\")";
    ASSERT_NE(raw.find(escaped), std::string::npos);
    raw.replace(raw.find(escaped), escaped.size(), R"(S19j "Pro")");
    EXPECT_NE(check(raw).exitCode, 0);

    std::string helpless = text;
    const std::string help = "# HELP corvane_device_power_watts";
    const auto at = helpless.find(help);
    ASSERT_NE(at, std::string::npos);
    helpless.erase(at, helpless.find('\n', at) + 1 - at);
    EXPECT_NE(check(helpless).exitCode, 0);
}

// The alerting rules for farms with many agents: valid, and firing as the
// agent's own rules do on the sequences of corvane-rules.test.yml.
TEST_F(Promtool, FarmRulesAreValidAndPassTheirUnitTests) {
    const std::string folder = std::string(CORVANE_SOURCE_DIR) + "/docs/prometheus/";
    const auto checked = promtool({"check", "rules", folder + "corvane-rules.yml"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("SUCCESS: 6 rules found"), std::string::npos) << checked.out;

    const auto tested = promtool({"test", "rules", folder + "corvane-rules.test.yml"});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("SUCCESS"), std::string::npos) << tested.out;
}

// Every query of the Grafana dashboard parses as PromQL, with its variables
// as Grafana fills them in.
TEST_F(Promtool, DashboardQueriesParse) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/docs/grafana/corvane-farm.json");
    const auto dashboard = nlohmann::json::parse(in);
    std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
    int queries = 0;
    for (const auto& panel : dashboard.at("panels")) {
        for (const auto& target : panel.at("targets")) {
            std::string expr = target.at("expr");
            for (std::size_t at; (at = expr.find("$instance")) != std::string::npos;) expr.replace(at, 9, ".*");
            // A JSON string is a YAML scalar.
            rules += "      - record: dashboard:query_" + std::to_string(++queries) + "\n        expr: " +
                     nlohmann::json(expr).dump() + "\n";
        }
    }
    ASSERT_GE(queries, 10);
    const std::string file = home_ / "dashboard-rules.yml";
    std::ofstream(file) << rules;
    const auto checked = promtool({"check", "rules", file});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << rules;

    // And the check can fail: one query broken.
    std::ofstream(file) << rules << "      - record: dashboard:broken\n        expr: \"sum(corvane_device_up\"\n";
    EXPECT_NE(promtool({"check", "rules", file}).exitCode, 0);
}

}  // namespace
}  // namespace corvane::monitor::web
