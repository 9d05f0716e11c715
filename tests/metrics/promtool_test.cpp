// The /metrics text of a 20-device fleet through a real parser and linter:
// `promtool check metrics` (Debian package prometheus).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/exec_lookup.h"
#include "monitor/web/metrics.h"
#include "run_program.h"
#include "test_env.h"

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
        options.env = testing::withSanitizerOptions({"HOME=" + home_.path(), "TMPDIR=" + home_.path()});
        options.input = text;
        return testing::runProgram(promtool_, {"check", "metrics"}, options);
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

}  // namespace
}  // namespace corvane::monitor::web
