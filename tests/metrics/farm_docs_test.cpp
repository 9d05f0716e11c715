// The files for farms with many agents (docs/grafana, docs/prometheus) name
// only what the agent's /metrics really exports: every metric name and every
// label a selector matches on is compared with a render of the agent's own
// metrics code for a fleet that fills every family.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/rules/alert_kinds.h"
#include "monitor/web/metrics.h"
#include "test_locations.h"

namespace corvane::monitor::web {
namespace {

using miners::Snapshot;


std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every family the agent writes, with the labels its samples carry (and the
// target labels Prometheus adds): one device with every reading, one that
// answers unreadably, one offline, and an alert of each kind.
std::map<std::string, std::set<std::string>> exportedFamilies() {
    Snapshot s;
    s.make = "Antminer";
    s.model = "Antminer S19";
    s.hashrate = 95e12;
    s.hashrateExpected = 100e12;
    s.temperatureChip = 80;
    s.temperatureBoard = 65;
    s.boards = {{0, 32e12, 80, 65, 76}};
    s.fans = {5400, 5520};
    s.fansFitted = 2;
    s.pools = {{"stratum+tcp://pool.example:3333", "farm.1", true, true, 1200, 3}};
    s.accepted = 1200;
    s.rejected = 3;
    s.hardwareErrors = 17;
    s.uptimeSeconds = 86400;
    s.powerWatts = 3250;
    DeviceMetrics online{"127.0.5.1:4028", true, std::make_shared<const Snapshot>(s), {}, 3250.0};
    for (const rules::AlertKindInfo& info : rules::alertKinds()) online.alerts.push_back(info.kind);
    DeviceMetrics unreadable{"127.0.5.2:4028", false, std::make_shared<const Snapshot>(s), {}, std::nullopt, true};
    DeviceMetrics offline{"127.0.5.3:4028", false, nullptr, {rules::AlertKind::offline}};
    poll::PollStats stats;
    stats.record(poll::PollOutcome::ok, std::chrono::milliseconds(120));
    const std::string text = renderMetrics(std::vector{online, unreadable, offline}, stats.totals());

    std::map<std::string, std::set<std::string>> families;
    std::istringstream in(text);
    const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)=")re");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) continue;
        const std::string name = line.substr(0, line.find_first_of("{ "));
        std::set<std::string>& labels = families[name];
        labels.insert({"job", "instance"});
        const auto open = line.find('{');
        if (open == std::string::npos) continue;
        const std::string inside = line.substr(open, line.rfind('}') - open);
        // Label values here hold no `name="` of their own.
        for (std::sregex_iterator it(inside.begin(), inside.end(), label), end; it != end; ++it) {
            labels.insert((*it)[1]);
        }
    }
    return families;
}

struct Use {
    std::string name;
    std::set<std::string> labels;  // matched in its selector
};

// Each metric name in `text`, with the labels of the selector right after it.
std::vector<Use> usesIn(const std::string& text) {
    std::vector<Use> uses;
    const std::regex metric(R"(corvane_[a-z0-9_]+)");
    const std::regex matcher(R"re(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*\\?")re");
    for (std::sregex_iterator it(text.begin(), text.end(), metric), end; it != end; ++it) {
        Use& use = uses.emplace_back();
        use.name = it->str();
        const auto after = static_cast<std::size_t>(it->position() + it->length());
        if (after >= text.size() || text[after] != '{') continue;
        const std::string selector = text.substr(after, text.find('}', after) - after);
        for (std::sregex_iterator m(selector.begin(), selector.end(), matcher), mend; m != mend; ++m) {
            use.labels.insert((*m)[1]);
        }
    }
    return uses;
}

TEST(FarmDocs, NameOnlyMetricsAndLabelsTheAgentExports) {
    const auto families = exportedFamilies();
    ASSERT_TRUE(families.contains("corvane_device_up"));
    ASSERT_TRUE(families.contains("corvane_poll_duration_seconds_bucket"));
    for (const char* file : {"docs/grafana/corvane-farm.json", "docs/prometheus/corvane-rules.yml",
                             "docs/prometheus/corvane-rules.test.yml"}) {
        SCOPED_TRACE(file);
        const std::string text = readSource(file);
        ASSERT_FALSE(text.empty());
        const std::vector<Use> uses = usesIn(text);
        EXPECT_GE(uses.size(), 5u);
        for (const Use& use : uses) {
            const auto family = families.find(use.name);
            if (family == families.end()) {
                ADD_FAILURE() << use.name << " is not exported";
                continue;
            }
            for (const std::string& label : use.labels) {
                EXPECT_TRUE(family->second.contains(label)) << use.name << " has no label " << label;
            }
        }
    }
}

// The check itself: a misspelt name or a label its family lacks is found.
TEST(FarmDocs, UsesOfANameAndItsSelector) {
    const auto uses = usesIn(R"(sum(corvane_device_hashrate{instance=~"$instance"}) and corvane_device_up{sensor!="x", device=\"a\"})");
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].name, "corvane_device_hashrate");
    EXPECT_EQ(uses[0].labels, (std::set<std::string>{"instance"}));
    EXPECT_EQ(uses[1].labels, (std::set<std::string>{"device", "sensor"}));
    const auto families = exportedFamilies();
    EXPECT_FALSE(families.contains("corvane_device_hashrate"));
    EXPECT_FALSE(families.at("corvane_device_up").contains("sensor"));
}

// One alerting rule for each kind of alert the agent raises, each under
// its kind's id.
TEST(FarmDocs, OneRuleForEachAlertKind) {
    const std::string rules = readSource("docs/prometheus/corvane-rules.yml");
    const std::regex kindLabel(R"(\n\s+kind: ([A-Za-z]+)\n)");
    std::multiset<std::string> kinds;
    for (std::sregex_iterator it(rules.begin(), rules.end(), kindLabel), end; it != end; ++it) kinds.insert((*it)[1]);
    std::multiset<std::string> expected;
    for (const rules::AlertKindInfo& info : rules::alertKinds()) expected.insert(std::string(info.id));
    EXPECT_EQ(kinds, expected);
}

// Importable as it is: every query goes to the Prometheus the user picks in
// the dashboard's datasource variable, and each topic of a farm has its panel.
TEST(FarmDocs, DashboardAsksThePickedPrometheus) {
    const auto dashboard = nlohmann::json::parse(readSource("docs/grafana/corvane-farm.json"));
    const auto& variables = dashboard.at("templating").at("list");
    const auto datasource = std::find_if(variables.begin(), variables.end(),
                                         [](const nlohmann::json& v) { return v.at("type") == "datasource"; });
    ASSERT_NE(datasource, variables.end());
    EXPECT_EQ(datasource->at("query"), "prometheus");
    const std::string picked = "${" + datasource->at("name").get<std::string>() + "}";

    std::set<int> ids;
    std::string exprs;
    for (const auto& panel : dashboard.at("panels")) {
        SCOPED_TRACE(panel.at("title").get<std::string>());
        EXPECT_TRUE(ids.insert(panel.at("id").get<int>()).second);
        EXPECT_EQ(panel.at("datasource").at("uid"), picked);
        ASSERT_FALSE(panel.at("targets").empty());
        for (const auto& target : panel.at("targets")) {
            EXPECT_EQ(target.at("datasource").at("uid"), picked);
            exprs += target.at("expr").get<std::string>() + "\n";
        }
    }
    for (const char* name : {"corvane_device_hashrate_hashes_per_second", "corvane_device_up",
                             "corvane_device_temperature_celsius{", "corvane_device_alert",
                             "corvane_device_efficiency_joules_per_terahash"}) {
        EXPECT_NE(exprs.find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace corvane::monitor::web
