// The real agent (`corvane-monitor --tray --no-browser`) on a private session
// bus with our test watcher and notification server, and simulated miners
// on 127.0.51.201-203: the tray item with the logo and the farm's totals, a
// miner running hot turning it to NeedsAttention, a miner that stops
// answering raising exactly one offline notification and an entry in the
// alert log, a Whatsminer at half its factory rate raising one hashrateLow
// alert and notification, a miner that restarts notified only when the
// user chose so, clicks opening the dashboard (a fake xdg-open records
// them), "Sair" ending the agent, and a watcher that appears late.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "desktop_fixture.h"
#include "fake_program.h"
#include "loopback_http.h"
#include "menu_calls.h"
#include "miner_sim_client.h"
#include "monitor/desktop/tray_icons.h"
#include "monitor/history/store.h"
#include "run_program.h"
#include "test_env.h"
#include "time_limits.h"

namespace corvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8844;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

const std::vector<SimMiner> kMiners = {
    {"127.0.51.201", 4028, "antminer-s19-bmminer"},
    {"127.0.51.202", 4028, "whatsminer-m30s"},
    {"127.0.51.203", 4028, "antminer-s9-bmminer"},
};

// Polls that failed so far, across the farm (corvane_polls_total of /metrics).
std::uint64_t failedPolls() {
    const HttpReply metrics = agentRequest("GET", "/metrics");
    if (metrics.status != 200) return 0;
    std::uint64_t failed = 0;
    std::istringstream lines(metrics.body);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("corvane_polls_total{") || line.find("result=\"ok\"") != std::string::npos) continue;
        failed += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return failed;
}

// DELETE /api/devices/{id} as the dashboard sends it; the status.
int removeDevice(const std::string& id) { return agentRequest("DELETE", "/api/devices/" + id).status; }

// The pixmaps as the bus carries them (width, height, ARGB bytes), as
// bus_json reads them.
json pixmapsJson(const std::vector<monitor::desktop::Pixmap>& pixmaps) {
    json out = json::array();
    for (const auto& p : pixmaps) out.push_back({p.width, p.height, json(std::vector<int>(p.argb.begin(), p.argb.end()))});
    return out;
}

class AgentDesktop : public DesktopBusTest {
protected:
    AgentDesktop() { startBus(); }

    void SetUp() override {
        ASSERT_TRUE(agentPortFree());
        ASSERT_FALSE(sim_.start(kMiners)) << sim_.errorOutput();
    }

    void writeState(const json& settings) {
        json state = {{"settings", settings}, {"devices", json::array()}};
        for (const SimMiner& m : kMiners) {
            const std::string name = "M-" + m.address.substr(m.address.rfind('.') + 1);  // "M-201"
            state["devices"].push_back({{"host", m.address}, {"port", m.port}, {"name", name}});
        }
        writeStateFile(home(), state.dump());
    }

    // Exactly the agent's environment: the private bus and runtime folder.
    std::vector<std::string> agentEnv(bool withBus = true) const {
        std::vector<std::string> env = isolatedEnv(home(), tmp(), bin());
        if (withBus) {
            env.push_back("XDG_RUNTIME_DIR=" + runtimeDir());
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address());
        }
        return env;
    }

    static std::string itemOf(const AgentProcess& agent) {
        return "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
    }

    static bool allOnline() { return agentJson("/api/status").value("online", 0) == static_cast<int>(kMiners.size()); }

    // Waits until `endpoint` was read `more` times more than now: a check
    // that nothing happened is only worth something after the agent had the
    // chance to make it happen, however slow the machine.
    ::testing::AssertionResult readAgain(const std::string& endpoint, std::uint64_t more = 2) {
        const std::uint64_t before = sim_.count(endpoint).value_or(0);
        if (eventually([&] { return sim_.count(endpoint).value_or(0) >= before + more; }, 30s, 50ms)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << endpoint << " was not read " << more << " more times within 30 s";
    }
    // The same for a miner that refuses connections: failed polls.
    static ::testing::AssertionResult failedAgain(std::uint64_t more = 1) {
        const std::uint64_t before = failedPolls();
        if (eventually([&] { return failedPolls() >= before + more; }, 40s, 100ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no " << more << " more failed polls within 40 s";
    }

    MinerSim sim_;
};

TEST_F(AgentDesktop, TrayItemShowsTheLogoAndTotalsTurnsToNeedsAttentionWhenAMinerRunsHotAndSairEndsIt) {
    writeState({{"pollSeconds", 1}});
    writeFakeProgram(bin(), "xdg-open");
    TestWatcher watcher(address());
    TestNotificationServer notifications(address(), {"actions", "body"});
    BusClient panel(address());
    AgentProcess agent({"--tray", "--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    const std::string item = itemOf(agent);
    const auto property = [&](const char* name) { return panel.property(item, kItemPath, kItemInterface, name); };

    ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }));
    EXPECT_EQ(watcher.registrations().size(), 1u);
    EXPECT_EQ(watcher.registrations()[0].service, item);
    EXPECT_TRUE(eventually([] { return agentJson("/api/status").value("trayIcon", false); }));
    EXPECT_EQ(property("IconPixmap"), pixmapsJson(monitor::desktop::trayIcon()));
    EXPECT_EQ(property("Status"), "Active");

    // The tooltip: the farm's totals as the API gives them.
    ASSERT_TRUE(eventually(allOnline, 10s));
    const std::regex totals(R"(^3 de 3 mineradoras online · ([\d]+(?:,\d)?) TH/s$)");
    std::smatch match;
    std::string tooltip;
    ASSERT_TRUE(eventually([&] {
        tooltip = property("ToolTip")[3].get<std::string>();
        return std::regex_match(tooltip, match, totals);
    })) << tooltip;
    std::string figure = match[1];
    std::replace(figure.begin(), figure.end(), ',', '.');
    const double apiTerahashes = agentJson("/api/devices")["totals"]["hashrate"].get<double>() / 1e12;
    EXPECT_NEAR(std::stod(figure), apiTerahashes, 0.06 + apiTerahashes * 0.005) << tooltip;

    // A chip above 90 °C: an overheat alert, the warning pixmap, a notification.
    const std::string hot = kMiners[0].endpoint();
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp2_2", "96"));
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp_chip2", "\"59-57-96-94\""));
    ASSERT_TRUE(eventually([&] { return property("Status") == "NeedsAttention"; }, 10s));
    EXPECT_EQ(property("IconPixmap"), pixmapsJson(monitor::desktop::trayAttentionIcon()));
    const json device = agentJson("/api/devices/" + hot);
    EXPECT_GE(device["temperatureChip"].get<double>(), 90);
    ASSERT_EQ(device["alerts"].size(), 1u) << device.dump();
    EXPECT_EQ(device["alerts"][0]["kind"], "overheat");
    ASSERT_TRUE(eventually([&] { return !notifications.notifications().empty(); }, 10s));
    const json shown = notifications.notifications()[0];
    EXPECT_EQ(shown[0], "Corvane Monitor");
    EXPECT_EQ(shown[3], "Superaquecimento");
    EXPECT_NE(shown[4].get<std::string>().find("M-201 (" + hot + ")"), std::string::npos) << shown[4];

    // Cooled down: the alert ends after two polls, and the item is calm again.
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp2_2", "75"));
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp_chip2", "\"59-57-75-73\""));
    EXPECT_TRUE(eventually([&] { return property("Status") == "Active"; }, 10s));
    EXPECT_EQ(agentJson("/api/devices/" + hot)["alerts"], json::array());

    // A click on the icon opens the dashboard in the user's browser.
    panel.call(item, kItemPath, kItemInterface, "Activate", [](DBusMessage* m) {
        appendInt(m, 10);
        appendInt(m, 20);
    });
    const auto opened = waitForInvocations(bin(), "xdg-open");
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"http://127.0.0.1:8844"}}));

    // "Sair" from the menu: the agent ends as on SIGTERM.
    const json layout = panel.call(item, "/MenuBar", kMenuInterface, "GetLayout", wholeLayout);
    int quitId = -1;
    for (const json& entry : layout[1][2]) {
        if (entry[1].value("label", "") == "Sair") quitId = entry[0];
    }
    ASSERT_GE(quitId, 0) << layout.dump();
    panel.call(item, "/MenuBar", kMenuInterface, "Event", menuEvent(quitId, "clicked"));
    const auto ending = agent.stop(0, 5s);  // signal 0: only waits
    ASSERT_TRUE(ending.ended);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.code, 0);
    EXPECT_FALSE(canConnect(kPort));
}

TEST_F(AgentDesktop, AMinerThatStopsAnsweringRaisesExactlyOneOfflineNotification) {
    writeState({{"pollSeconds", 1}, {"offlineMinutes", 0.1}});
    writeFakeProgram(bin(), "xdg-open");
    TestWatcher watcher(address());
    TestNotificationServer notifications(address(), {"actions", "body"});
    BusClient panel(address());
    AgentProcess agent({"--tray", "--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    ASSERT_TRUE(eventually(allOnline, 10s));
    ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }));
    for (const SimMiner& m : kMiners) ASSERT_TRUE(readAgain(m.endpoint()));
    ASSERT_TRUE(notifications.notifications().empty()) << json(notifications.notifications()).dump();

    const std::string gone = kMiners[1].endpoint();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_FALSE(sim_.stopMiner(gone));
    ASSERT_TRUE(eventually([&] { return !notifications.notifications().empty(); }, 20s));
    const auto after = std::chrono::steady_clock::now() - stopped;
    // No answer for 0,1 minute (the last poll came at most a second before
    // the stop), then the notification's short gathering of others.
    EXPECT_GE(after, 5s);
    EXPECT_LE(after, 15s);
    std::printf("[ measured ] offline notification %lld ms after the miner stopped\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));

    // Polls go on failing (at the back-off's pace), and past the gathering
    // of a notification the next one could raise: still one.
    ASSERT_TRUE(failedAgain(1));
    std::this_thread::sleep_for(4s);
    const auto shown = notifications.notifications();
    ASSERT_EQ(shown.size(), 1u) << json(shown).dump();
    EXPECT_EQ(shown[0][3], "Offline");
    EXPECT_TRUE(shown[0][4].get<std::string>().starts_with("M-202 (" + gone + ") não responde")) << shown[0][4];
    // Its click opens the dashboard on that device, at the page's own route
    // (#/device/ and the id as encodeURIComponent writes it).
    notifications.invokeAction(1, "default");
    EXPECT_EQ(waitForInvocations(bin(), "xdg-open"),
              (std::vector<std::vector<std::string>>{{"http://127.0.0.1:8844/#/device/127.0.51.202%3A4028"}}));

    // The alert log and the device's alerts show it; the tray too.
    const json log = agentJson("/api/alerts")["alerts"];
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["device"], gone);
    EXPECT_EQ(log[0]["name"], "M-202");
    EXPECT_EQ(log[0]["kind"], "offline");
    EXPECT_TRUE(log[0]["since"].is_string());
    EXPECT_EQ(log[0]["ended"], nullptr);
    const json alerts = agentJson("/api/devices/" + gone)["alerts"];
    ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
    EXPECT_EQ(alerts[0]["kind"], "offline");
    EXPECT_EQ(alerts[0]["title"], "Offline");
    EXPECT_EQ(log[0]["title"], "Offline");
    EXPECT_EQ(alerts[0]["since"], log[0]["since"]);
    EXPECT_EQ(agentJson("/api/devices")["totals"]["alerts"], 1);
    const std::string item = itemOf(agent);
    EXPECT_EQ(panel.property(item, kItemPath, kItemInterface, "Status"), "NeedsAttention");
    EXPECT_TRUE(panel.property(item, kItemPath, kItemInterface, "ToolTip")[3].get<std::string>().starts_with(
        "2 de 3 mineradoras online"));

    // Removed from the list, its alert is over: the log says when it ended.
    ASSERT_EQ(removeDevice(gone), 204);
    EXPECT_TRUE(eventually([&] { return agentJson("/api/alerts")["alerts"][0]["ended"].is_string(); }, 3s))
        << agentJson("/api/alerts").dump();
    EXPECT_TRUE(eventually([&] { return panel.property(item, kItemPath, kItemInterface, "Status") == "Active"; }, 3s));
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// The alerts in progress (with their notifications) before a restart, and
// what the agent started again shows: each goes on as the one alert of its
// device and kind, the devices' alerts and the log's open entries agree, and
// nothing is notified again within the quarter hour.
// A miner that restarts is in the alert log either way; on the desktop only
// once the user asks for it ("Notificar reinícios").
class AgentDesktopRestart : public AgentDesktop {
protected:
    // The notifications shown once the third miner restarted, past their
    // gathering, with its restart in the alert log.
    std::vector<json> notifiedOnRestart(const json& settings) {
        writeState(settings);
        TestNotificationServer notifications(address(), {"actions", "body"});
        AgentProcess agent({"--no-browser"}, agentEnv());
        EXPECT_TRUE(agent.waitUntilServing());
        EXPECT_TRUE(eventually(allOnline, 10s));
        EXPECT_TRUE(readAgain(restarting_));

        EXPECT_FALSE(sim_.set(restarting_, "summary", "/SUMMARY/0/Elapsed", "40"));
        EXPECT_TRUE(eventually([&] {
            const json log = agentJson("/api/alerts")["alerts"];
            return log.size() == 1 && log[0]["kind"] == "rebooted" && log[0]["device"] == restarting_;
        }, 10s)) << agentJson("/api/alerts").dump();
        std::this_thread::sleep_for(4s);  // the gathering of a notification is 3 s
        std::vector<json> shown = notifications.notifications();
        EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
        return shown;
    }

    const std::string restarting_ = kMiners[2].endpoint();  // its summary can be changed member by member
};

TEST_F(AgentDesktopRestart, ARestartIsNotNotifiedByDefault) {
    const auto shown = notifiedOnRestart({{"pollSeconds", 1}});
    EXPECT_TRUE(shown.empty()) << json(shown).dump();
}

TEST_F(AgentDesktopRestart, ARestartIsNotifiedWhenChosen) {
    const auto shown = notifiedOnRestart({{"pollSeconds", 1}, {"notifyRebooted", true}});
    ASSERT_EQ(shown.size(), 1u) << json(shown).dump();
    EXPECT_EQ(shown[0][3], "Reinício");
    EXPECT_EQ(shown[0][4], "M-203 (" + restarting_ + ") reiniciou e está ligada há 40 s");
}

TEST_F(AgentDesktop, AlertsInProgressGoOnAfterARestartWithoutNewNotifications) {
    writeState({{"pollSeconds", 1}, {"offlineMinutes", 0.1}});
    TestNotificationServer notifications(address(), {"actions", "body"});
    const std::string hot = kMiners[0].endpoint();
    const std::string gone = kMiners[1].endpoint();
    // "since" of every open entry of the log, by device and kind; fails the
    // test on a second open entry of one device and kind.
    const auto openAlerts = [] {
        std::map<std::pair<std::string, std::string>, std::string> open;
        const json log = agentJson("/api/alerts");
        for (const json& entry : log["alerts"]) {
            if (!entry["ended"].is_null()) continue;
            const auto key = std::make_pair(entry["device"].get<std::string>(), entry["kind"].get<std::string>());
            EXPECT_FALSE(open.contains(key)) << "two open " << key.second << " alerts of " << key.first;
            open[key] = entry["since"];
        }
        return open;
    };
    const auto badge = [] { return agentJson("/api/devices")["totals"].value("alerts", -1); };

    std::map<std::pair<std::string, std::string>, std::string> before;
    {
        AgentProcess agent({"--no-browser"}, agentEnv());
        ASSERT_TRUE(agent.waitUntilServing());
        ASSERT_TRUE(eventually(allOnline, 10s));
        ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp2_2", "96"));
        ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp_chip2", "\"59-57-96-94\""));
        ASSERT_FALSE(sim_.stopMiner(gone));
        ASSERT_TRUE(eventually([&] { return notifications.notifications().size() == 2; }, 20s))
            << json(notifications.notifications()).dump();
        before = openAlerts();
        ASSERT_EQ(before.size(), 2u) << agentJson("/api/alerts").dump();
        EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
    }

    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    // Right away, before any poll: the same alerts, from when they began.
    EXPECT_EQ(openAlerts(), before);
    EXPECT_EQ(badge(), 2);
    // Polls that still show both: the hot miner read twice again, the gone
    // one failing again, and time for a notification to gather.
    ASSERT_TRUE(eventually([&] { return agentJson("/api/devices/" + hot)["state"] == "online"; }, 10s));
    ASSERT_TRUE(readAgain(hot, 2));
    ASSERT_TRUE(failedAgain(1));
    std::this_thread::sleep_for(4s);  // past the 3-s gathering of a notification
    const auto after = openAlerts();
    EXPECT_EQ(after, before);
    EXPECT_EQ(badge(), static_cast<int>(after.size()));
    const json hotAlerts = agentJson("/api/devices/" + hot)["alerts"];
    ASSERT_EQ(hotAlerts.size(), 1u) << hotAlerts.dump();
    EXPECT_EQ(hotAlerts[0]["title"], "Superaquecimento");
    EXPECT_EQ(hotAlerts[0]["since"], before.at({hot, "overheat"}));
    EXPECT_EQ(agentJson("/api/devices/" + gone)["state"], "offline");
    EXPECT_EQ(notifications.notifications().size(), 2u) << json(notifications.notifications()).dump();

    // Cooled down and answering again: each ends once, and a new start
    // within the quarter hour is still not notified.
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp2_2", "75"));
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp_chip2", "\"59-57-75-73\""));
    ASSERT_TRUE(eventually([&] { return openAlerts().size() == 1u; }, 10s));
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp2_2", "97"));
    ASSERT_FALSE(sim_.set(hot, "stats", "/STATS/1/temp_chip2", "\"59-57-97-94\""));
    ASSERT_TRUE(eventually([&] { return openAlerts().size() == 2u; }, 10s));
    ASSERT_TRUE(readAgain(hot, 2));
    std::this_thread::sleep_for(4s);  // past the 3-s gathering of a notification
    EXPECT_EQ(notifications.notifications().size(), 2u) << json(notifications.notifications()).dump();
    EXPECT_EQ(badge(), 2);
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// The M30S's rates as its profile gives them times `factor`: every "MHS …"
// member of its summary and of each board in devs, the ones the agent reads
// ("MHS 1m", "MHS 5s", "MHS av") and the others, so no reply contradicts.
void setWhatsminerRates(MinerSim& sim, const std::string& endpoint, double factor) {
    const json replies = profileJson("whatsminer-m30s")["replies"];
    for (const auto& [command, records] : {std::pair{"summary", "SUMMARY"}, std::pair{"devs", "DEVS"}}) {
        const json& list = replies[command][records];
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (const auto& [key, value] : list[i].items()) {
                if (!key.starts_with("MHS ")) continue;
                const std::string pointer = "/" + std::string(records) + "/" + std::to_string(i) + "/" + key;
                ASSERT_FALSE(sim.set(endpoint, command, pointer, json(value.get<double>() * factor).dump()))
                    << pointer;
            }
        }
    }
}

// The 20 minutes before now of a device polled twice a minute at `rate`
// (H/s), written to the history file as the agent writes it.
void seedHistory(const std::string& home, const std::string& id, double rate) {
    auto store = monitor::history::Store::open(home + "/.config/Corvane/history.sqlite3");
    ASSERT_FALSE(store->status()) << store->status().text();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t last = now - now % 60 - 60;
    for (std::int64_t minute = last - 19 * 60; minute <= last; minute += 60) {
        monitor::history::Sample sample;
        sample.online = true;
        sample.hashrate = rate;
        store->record(id, minute + 10, sample);
        store->record(id, minute + 40, sample);
        ASSERT_FALSE(store->flush(minute + 65)) << store->status().text();
    }
}

// A Whatsminer at half its stated factory rate, polled by the real agent:
// the hashrateLow alert opens in the log with its title, one notification
// says so, and it stays the one alert while the rate stays low. The rule is
// a 15-minute mean with no setting to shorten it, so the history file is
// given the 20 minutes of polls at the normal rate that an agent running
// since then would have written; the agent reads them back at its first
// poll, as after a restart. The limit is 97% (the M30S runs at 100.6% of its
// 86 TH/s): half the rate takes the mean below it after about 65 s, not at
// once. Two to three minutes.
TEST_F(AgentDesktop, AWhatsminerAtHalfItsRateRaisesOneHashrateLowAlertAndNotification) {
    const SimMiner& miner = kMiners[1];
    const std::string id = miner.endpoint();
    writeState({{"pollSeconds", 1}, {"hashrateLowPercent", 97}});
    const json summary = profileJson("whatsminer-m30s")["replies"]["summary"]["SUMMARY"][0];
    const double normal = summary["MHS 1m"].get<double>() * 1e6;
    ASSERT_EQ(summary["Factory GHS"], 86000);
    ASSERT_NO_FATAL_FAILURE(seedHistory(home(), id, normal));
    TestNotificationServer notifications(address(), {"actions", "body"});
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    const auto hashrateLow = [&] {
        json found = json::array();
        const json log = agentJson("/api/alerts");
        for (const json& entry : log["alerts"]) {
            if (entry["device"] == id && entry["kind"] == "hashrateLow") found.push_back(entry);
        }
        return found;
    };
    ASSERT_TRUE(eventually([&] { return agentJson("/api/devices/" + id)["state"] == "online"; }, 10s));
    const json before = agentJson("/api/devices/" + id);
    EXPECT_NEAR(before["hashrate"].get<double>(), normal, normal * 1e-6) << before.dump();
    EXPECT_EQ(before["hashrateExpected"], 86e12) << before.dump();
    // At its normal rate, with the quarter hour of history: no alert after
    // several polls (each is a few connections to a Whatsminer).
    ASSERT_TRUE(readAgain(id, 12));
    ASSERT_EQ(hashrateLow(), json::array()) << agentJson("/api/alerts").dump();
    ASSERT_TRUE(notifications.notifications().empty()) << json(notifications.notifications()).dump();

    const auto halved = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(setWhatsminerRates(sim_, id, 0.5));
    ASSERT_TRUE(eventually(
        [&] { return std::abs(agentJson("/api/devices/" + id)["hashrate"].get<double>() - normal / 2) < normal * 1e-6; },
        5s))
        << agentJson("/api/devices/" + id).dump();
    ASSERT_TRUE(eventually([&] { return !hashrateLow().empty(); }, scaledLimit(150s), 1s))
        << agentJson("/api/alerts").dump();
    const auto after = std::chrono::steady_clock::now() - halved;
    std::printf("[ measured ] hashrateLow %lld s after the rate was halved\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(after).count()));
    // A 15-minute mean, not the last reading: the history's minutes count.
    EXPECT_GE(after, 45s);

    const json log = hashrateLow();
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["title"], "Hashrate baixo");
    EXPECT_EQ(log[0]["name"], "M-202");
    EXPECT_EQ(log[0]["ended"], nullptr);
    const json alerts = agentJson("/api/devices/" + id)["alerts"];
    ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
    EXPECT_EQ(alerts[0]["kind"], "hashrateLow");
    EXPECT_EQ(alerts[0]["title"], "Hashrate baixo");

    ASSERT_TRUE(eventually([&] { return !notifications.notifications().empty(); }, 15s));
    // Polls go on finding it low, past the next gathering: still one.
    ASSERT_TRUE(readAgain(id, 12));
    std::this_thread::sleep_for(4s);
    const auto shown = notifications.notifications();
    ASSERT_EQ(shown.size(), 1u) << json(shown).dump();
    EXPECT_EQ(shown[0][3], "Hashrate baixo");
    const std::regex body("^M-202 \\(" + std::regex_replace(id, std::regex(R"(\.)"), R"(\.)") +
                          R"(\) está com (9[0-7])% do hashrate esperado$)");
    EXPECT_TRUE(std::regex_match(shown[0][4].get<std::string>(), body)) << shown[0][4];
    EXPECT_EQ(hashrateLow().size(), 1u) << agentJson("/api/alerts").dump();
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

// The same miner back at its rate half a minute after the alert opened
// (the mean then well below the limit: back at once, a mean just under it
// would rise over it within seconds): the alert goes on while the low
// minutes are in the 15-minute mean, and ends once they leave it, about 15
// minutes after the halving, with no second notification. Disabled by
// default for its 17 minutes; run it with --gtest_also_run_disabled_tests.
TEST_F(AgentDesktop, DISABLED_HashrateLowEndsOnceTheLowMinutesLeaveTheMean) {
    const std::string id = kMiners[1].endpoint();
    writeState({{"pollSeconds", 1}, {"hashrateLowPercent", 97}});
    const double normal =
        profileJson("whatsminer-m30s")["replies"]["summary"]["SUMMARY"][0]["MHS 1m"].get<double>() * 1e6;
    ASSERT_NO_FATAL_FAILURE(seedHistory(home(), id, normal));
    TestNotificationServer notifications(address(), {"actions", "body"});
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    const auto entry = [&]() -> json {
        const json log = agentJson("/api/alerts");
        for (const json& e : log["alerts"]) {
            if (e["device"] == id && e["kind"] == "hashrateLow") return e;
        }
        return nullptr;
    };
    ASSERT_TRUE(eventually([&] { return agentJson("/api/devices/" + id)["state"] == "online"; }, 10s));

    const auto halved = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(setWhatsminerRates(sim_, id, 0.5));
    ASSERT_TRUE(eventually([&] { return !entry().is_null(); }, scaledLimit(150s), 1s));
    std::this_thread::sleep_for(30s);
    ASSERT_NO_FATAL_FAILURE(setWhatsminerRates(sim_, id, 1));
    // Back at its rate, yet the mean of the quarter hour holds the low minutes.
    std::this_thread::sleep_for(60s);
    EXPECT_EQ(entry()["ended"], nullptr) << entry().dump();

    ASSERT_TRUE(eventually([&] { return entry()["ended"].is_string(); }, scaledLimit(17min), 5s))
        << agentJson("/api/alerts").dump();
    const auto after = std::chrono::steady_clock::now() - halved;
    std::printf("[ measured ] hashrateLow ended %lld s after the rate was halved\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(after).count()));
    EXPECT_GE(after, 13min);
    EXPECT_EQ(agentJson("/api/devices/" + id)["alerts"], json::array());
    const json log = agentJson("/api/alerts")["alerts"];
    EXPECT_EQ(std::ranges::count_if(log, [&](const json& e) { return e["kind"] == "hashrateLow"; }), 1) << log.dump();
    EXPECT_EQ(notifications.notifications().size(), 1u) << json(notifications.notifications()).dump();
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

TEST_F(AgentDesktop, RunsWithoutAWatcherAndRegistersWhenOneAppears) {
    writeState({{"pollSeconds", 1}});
    AgentProcess agent({"--tray", "--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    ASSERT_TRUE(eventually(allOnline, 10s));
    EXPECT_EQ(agentJson("/api/status")["trayIcon"], false);

    TestWatcher watcher(address());  // the panel starts after the agent
    ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }));
    EXPECT_EQ(watcher.registrations()[0].service, itemOf(agent));
    EXPECT_TRUE(eventually([] { return agentJson("/api/status").value("trayIcon", false); }));
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

TEST_F(AgentDesktop, RunsAsBeforeWithoutASessionBus) {
    writeState({{"pollSeconds", 1}});
    AgentProcess agent({"--tray", "--no-browser"}, agentEnv(false));
    ASSERT_TRUE(agent.waitUntilServing());
    EXPECT_TRUE(eventually(allOnline, 10s));
    EXPECT_EQ(agentJson("/api/status")["trayIcon"], false);
    EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
}

}  // namespace
}  // namespace corvane::testing
