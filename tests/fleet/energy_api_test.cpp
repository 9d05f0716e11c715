// Energy through the agent's API in process: the nominal figures a device
// is given (round trip through state.json), and GET /api/energy over a
// history of known minutes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/state/state_file.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/history/recorder.h"
#include "monitor/history/store.h"
#include "monitor/web/agent_routes.h"
#include "monitor/web/api.h"
#include "monitor/web/energy_json.h"
#include "agent_state.h"
#include "test_env.h"

namespace corvane::monitor::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(fleet::WallClock::now().time_since_epoch()).count();
}

class EnergyApi : public testing::IsolatedHomeTest {
protected:
    EnergyApi() {
        control.start();
        http::Router router;
        ApiContext context;
        context.control = &control;
        context.fleet = &fleet;
        addApiRoutes(router, context);
        AgentRoutes routes;
        routes.fleet = &fleet;
        routes.history = &recorder;
        routes.pollStats = &pollStats;
        routes.saveSettings = [this](const rules::Settings& settings) {
            if (Error err = control.saveSettings(settings)) return err;
            fleet.setSettings(settings);
            return Error{};
        };
        addAgentRoutes(router, routes);
        handler = apiHandler(std::move(router));
    }

    struct Answer {
        int status = 0;
        json body;
    };
    Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
        http::Request req;
        req.method = method;
        req.target = path;
        req.path = path;
        req.body = body;
        http::Response res;
        handler(req, res);
        return {res.status, json::parse(res.content(), nullptr, false)};
    }

    json stateEntry(std::size_t index) {
        const json state = json::parse(testing::readFile(testing::stateFilePath(home())));
        return state["devices"][index];
    }

    // A poll that ended now, so that the device is online.
    void pollNow(const std::string& id, double hashrate, std::optional<double> powerWatts) {
        poll::PollResult result;
        result.id = id;
        result.at = fleet::WallClock::now();
        miners::Snapshot snapshot;
        snapshot.hashrate = hashrate;
        snapshot.powerWatts = powerWatts;
        result.snapshot = snapshot;
        fleet.record(std::move(result));
    }

    fleet::DeviceList list{state::statePath()};
    fleet::Fleet fleet;
    fleet::FleetControl control{list, fleet, nullptr};
    history::Recorder recorder{history::Store::open(home() + "/history.sqlite3"), 1s};
    poll::PollStats pollStats;
    http::Handler handler;
};

TEST_F(EnergyApi, NominalFiguresGoThroughTheApiIntoStateJsonAndBack) {
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.1","powerWatts":3250})").status, 201);
    EXPECT_EQ(stateEntry(0)["powerWatts"], 3250);
    EXPECT_FALSE(stateEntry(0).contains("expectedHashrate"));

    auto answer = call("PUT", "/api/devices/127.0.5.1:4028", R"({"expectedHashrate":1.1e14})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["nominal"], (json{{"powerWatts", 3250}, {"expectedHashrate", 1.1e14}}));
    // Before any reading it draws its nominal power; no hashrate, no J/TH.
    EXPECT_EQ(answer.body["power"], 3250);
    EXPECT_EQ(answer.body["powerSource"], "nominal");
    EXPECT_EQ(answer.body["joulesPerTerahash"], nullptr);
    EXPECT_EQ(stateEntry(0)["expectedHashrate"], 1.1e14);

    // Read back from the file by a new list, as at the agent's next start.
    fleet::DeviceList again{state::statePath()};
    again.load();
    ASSERT_EQ(again.view().content.devices.size(), 1u);
    EXPECT_EQ(again.view().content.devices[0].powerWatts, 3250);
    EXPECT_EQ(again.view().content.devices[0].expectedHashrate, 1.1e14);

    // Null clears one figure and leaves the other.
    answer = call("PUT", "/api/devices/127.0.5.1:4028", R"({"powerWatts":null})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["nominal"], (json{{"powerWatts", nullptr}, {"expectedHashrate", 1.1e14}}));
    EXPECT_EQ(answer.body["power"], nullptr);
    EXPECT_FALSE(stateEntry(0).contains("powerWatts"));
    EXPECT_EQ(stateEntry(0)["expectedHashrate"], 1.1e14);

    // With the firmware's reading, the reading is what it draws.
    ASSERT_EQ(call("PUT", "/api/devices/127.0.5.1:4028", R"({"powerWatts":3000})").status, 200);
    pollNow("127.0.5.1:4028", 100e12, 3300);
    answer = call("GET", "/api/devices/127.0.5.1:4028");
    EXPECT_EQ(answer.body["power"], 3300);
    EXPECT_EQ(answer.body["powerSource"], "firmware");
    EXPECT_DOUBLE_EQ(answer.body["joulesPerTerahash"].get<double>(), 33);
    pollNow("127.0.5.1:4028", 100e12, std::nullopt);
    answer = call("GET", "/api/devices/127.0.5.1:4028");
    EXPECT_EQ(answer.body["powerSource"], "nominal");
    EXPECT_DOUBLE_EQ(answer.body["joulesPerTerahash"].get<double>(), 30);
}

// Figures a file holds that the API would refuse read as not set; the
// entry stays readable (and polled), and the file keeps them as they are.
TEST_F(EnergyApi, FiguresOutsideTheLimitsInTheFileReadAsNotSet) {
    testing::makeDirs(home() + "/.config/Corvane");
    testing::writeFile(testing::stateFilePath(home()), R"({"devices": [
        {"host": "127.0.5.1", "powerWatts": "3250", "expectedHashrate": -1},
        {"host": "127.0.5.2", "powerWatts": 0, "expectedHashrate": null},
        {"host": "127.0.5.3", "powerWatts": 250000, "expectedHashrate": true},
        {"host": "127.0.5.4", "powerWatts": 1350.5, "expectedHashrate": 1.4e13}]})");
    control.refresh();
    const auto view = control.view();
    ASSERT_EQ(view.content.devices.size(), 4u);
    EXPECT_TRUE(view.content.unreadable.empty());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(view.content.devices[i].powerWatts, std::nullopt);
        EXPECT_EQ(view.content.devices[i].expectedHashrate, std::nullopt);
    }
    EXPECT_EQ(view.content.devices[3].powerWatts, 1350.5);
    EXPECT_EQ(view.content.devices[3].expectedHashrate, 1.4e13);
    // A change of another member leaves them in the file.
    ASSERT_EQ(call("PUT", "/api/devices/127.0.5.1:4028", R"({"name":"L7"})").status, 200);
    EXPECT_EQ(stateEntry(0)["powerWatts"], "3250");
    EXPECT_EQ(stateEntry(0)["expectedHashrate"], -1);
}

// /metrics: efficiency by the nominal power where the firmware tells none.
TEST_F(EnergyApi, MetricsTellEfficiencyByTheNominalPower) {
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.1","powerWatts":3000})").status, 201);
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.2"})").status, 201);
    pollNow("127.0.5.1:4028", 100e12, std::nullopt);
    pollNow("127.0.5.2:4028", 100e12, std::nullopt);
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/metrics";
    http::Response res;
    handler(req, res);
    ASSERT_EQ(res.status, 200);
    std::vector<std::string> lines;
    std::string text(res.content());
    for (std::size_t at = 0; (at = text.find("\ncorvane_device_efficiency_joules_per_terahash{", at)) != std::string::npos; ++at) {
        lines.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    }
    EXPECT_EQ(lines, std::vector<std::string>{R"(corvane_device_efficiency_joules_per_terahash{device="127.0.5.1:4028"} 30)"});
}

TEST_F(EnergyApi, RefusesFiguresOutsideTheLimits) {
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.1"})").status, 201);
    const std::string power = "potência nominal inválida: use um número de watts maior que 0 e até 100000, ou null para apagar";
    const std::string expected = "hashrate esperado inválido: use um número de H/s maior que 0 e até 1e21, ou null para apagar";
    struct Case {
        const char* body;
        const std::string& error;
    };
    const Case cases[] = {
        {R"({"powerWatts":0})", power},          {R"({"powerWatts":-5})", power},
        {R"({"powerWatts":100001})", power},     {R"({"powerWatts":"3000"})", power},
        {R"({"powerWatts":true})", power},       {R"({"expectedHashrate":0})", expected},
        {R"({"expectedHashrate":2e21})", expected}, {R"({"expectedHashrate":[1]})", expected},
    };
    const std::string before = testing::readFile(testing::stateFilePath(home()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = call("PUT", "/api/devices/127.0.5.1:4028", c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body["error"], c.error);
    }
    EXPECT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.2","powerWatts":0})").status, 400);
    EXPECT_EQ(testing::readFile(testing::stateFilePath(home())), before);
}

// A farm of known powers over a known time: today's kWh and R$ as
// calculated here, from minutes written to the history before a restart.
TEST_F(EnergyApi, TodaysEnergyIsTheSumOfTheWrittenMinutes) {
    // A zone without summer time, so that midnight is worked out here apart
    // from the agent's way of finding it.
    env().set("TZ", "<-03>3");
    const std::int64_t now = unixNow();
    const std::int64_t midnight = (now - 3 * 3600) / 86400 * 86400 + 3 * 3600;
    ASSERT_EQ(localDayStart(now), midnight);

    // Two hours before now, minute by minute (those before midnight are
    // yesterday's): "a" at 3250 W, "b" at 1500 W that went off for its last
    // 30 minutes, "c" at 3010 W; then a new store on the same file.
    const std::int64_t first = (now / 60 - 121) * 60;
    double wattMinutesToday = 0;
    {
        auto store = history::Store::open(home() + "/seeded.sqlite3");
        for (std::int64_t t = first; t < first + 120 * 60; t += 60) {
            history::Sample on;
            on.online = true;
            on.hashrate = 100e12;
            const bool bOff = t >= first + 90 * 60;
            for (const auto& [id, watts] : {std::pair{"a", 3250.0}, {"b", 1500.0}, {"c", 3010.0}}) {
                history::Sample sample = on;
                sample.powerWatts = watts;
                if (id == std::string("b") && bOff) sample = history::Sample{};
                store->record(id, t + 10, sample);
                if (t >= midnight && sample.powerWatts) wattMinutesToday += *sample.powerWatts;
            }
            ASSERT_FALSE(store->flush(t + 65)) << store->status().text();
        }
    }
    history::Recorder restarted{history::Store::open(home() + "/seeded.sqlite3"), 1s};
    AgentRoutes routes;
    routes.fleet = &fleet;
    routes.history = &restarted;
    routes.pollStats = &pollStats;
    http::Router router;
    addAgentRoutes(router, routes);
    const http::Handler energy = apiHandler(std::move(router));
    const auto get = [&] {
        http::Request req;
        req.method = "GET";
        req.target = req.path = "/api/energy";
        http::Response res;
        energy(req, res);
        EXPECT_EQ(res.status, 200);
        return json::parse(res.content());
    };

    // No device online: nothing drawn now, so today is the written minutes alone.
    json answer = get();
    const double kwh = wattMinutesToday / 60 / 1000;
    EXPECT_NEAR(answer["kwhToday"].get<double>(), kwh, kwh * 0.01 + 1e-9);
    EXPECT_NEAR(answer["costToday"].get<double>(), kwh * 0.85, kwh * 0.85 * 0.01 + 1e-9);
    EXPECT_EQ(answer["tariff"], 0.85);
    EXPECT_EQ(answer["powerWatts"], nullptr);
    EXPECT_EQ(answer["costPerDay"], 0);
    EXPECT_EQ(answer["historyError"], nullptr);

    // Two online, one by its reading and one by its nominal power, and a
    // third online that tells no power: the farm draws 6260 W now.
    fleet::Device a{fleet::Endpoint{*fleet::parseHost("127.0.5.1"), 4028}, "", ""};
    fleet::Device b{fleet::Endpoint{*fleet::parseHost("127.0.5.2"), 4028}, "", ""};
    b.powerWatts = 3010;
    fleet::Device c{fleet::Endpoint{*fleet::parseHost("127.0.5.3"), 4028}, "", ""};
    fleet.setDevices({a, b, c});
    pollNow("127.0.5.1:4028", 100e12, 3250);
    pollNow("127.0.5.2:4028", 95e12, std::nullopt);
    pollNow("127.0.5.3:4028", 50e12, std::nullopt);
    rules::Settings settings;
    settings.energyTariff = 0.92;
    fleet.setSettings(settings);
    answer = get();
    EXPECT_EQ(answer["powerWatts"], 6260);
    EXPECT_EQ(answer["devicesOnline"], 3);
    EXPECT_EQ(answer["devicesWithPower"], 2);
    EXPECT_NEAR(answer["costPerDay"].get<double>(), 6.26 * 24 * 0.92, 1e-9);
    EXPECT_NEAR(answer["joulesPerTerahash"].get<double>(), 6260 / 195.0, 1e-9);
    // Since the last written minute the power now counts too, for at most
    // kUnwrittenSeconds.
    const double most = kwh + 6.26 * static_cast<double>(kUnwrittenSeconds) / 3600;
    EXPECT_GE(answer["kwhToday"].get<double>(), kwh - 1e-9);
    EXPECT_LE(answer["kwhToday"].get<double>(), most + 1e-9);
    EXPECT_NEAR(answer["costToday"].get<double>(), answer["kwhToday"].get<double>() * 0.92, 1e-9);
}

TEST_F(EnergyApi, TheTariffIsASettingOfItsOwnObject) {
    auto answer = call("GET", "/api/settings");
    EXPECT_EQ(answer.body["energy"], (json{{"tariff", 0.85}}));
    answer = call("PUT", "/api/settings", R"({"energy":{"tariff":1.05}})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["energy"]["tariff"], 1.05);
    const json state = json::parse(testing::readFile(testing::stateFilePath(home())));
    EXPECT_EQ(state["settings"]["energy"], (json{{"tariff", 1.05}}));
    EXPECT_EQ(call("GET", "/api/energy").body["tariff"], 1.05);
}

TEST(LocalDayStart, IsLocalMidnightWhateverTheZone) {
    testing::ScopedEnv env;
    struct Case {
        const char* tz;
        std::int64_t now;
        std::int64_t midnight;
    };
    const Case cases[] = {
        {"UTC0", 1700000000, 1699920000},     // 2023-11-14 22:13 UTC
        {"<-03>3", 1700000000, 1699930800},   // 19:13 in Brasília: its 00:00 is 03:00 UTC
        {"<-03>3", 1699930799, 1699844400},   // a second before that midnight: the day before
        {"<+09>-9", 1700000000, 1699974000},  // already the 15th at 07:13
        // Central Europe on 2023-03-26, the day summer time began: midnight was still winter time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1679835600, 1679785200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
        env.set("TZ", c.tz);
        EXPECT_EQ(localDayStart(c.now), c.midnight);
    }
}

}  // namespace
}  // namespace corvane::monitor::web
