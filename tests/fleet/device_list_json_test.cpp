// The list's JSON as remembered per device: after each change of the fleet
// or of the time, the same text as the whole tree made afresh.
#include "monitor/web/device_list_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "monitor/web/device_json.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::web {
namespace {

using namespace std::chrono_literals;
using fleet::WallClock;

// A fixed start, with every reading and question placed at an offset from it, keeps the result
// independent of the clock of the machine running the test.
const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1700000000));

// The host must be one parseHost accepts, since its result is dereferenced unchecked. The port is
// the default one, so the ids given to poll() below have to end in ":4028" to reach these devices.
fleet::Device device(const char* host, const char* name = "") {
    return fleet::Device{fleet::Endpoint{*fleet::parseHost(host), fleet::kMinerPort}, name, ""};
}

// Without a hashrate the result stands for a failed poll: snapshot then holds an error instead of
// a reading, and family is left unset.
poll::PollResult poll(const char* id, std::chrono::seconds at, std::optional<double> hashrate) {
    poll::PollResult result;
    result.id = id;
    result.at = kStart + at;
    if (hashrate) {
        miners::Snapshot snapshot;
        snapshot.make = "Antminer";
        snapshot.hashrate = *hashrate;
        result.snapshot = snapshot;
        result.family = miners::Family::antminer;
    } else {
        result.snapshot = fail(Error::message("tempo esgotado"));
    }
    return result;
}

// One fleet and one list live through all the steps, so each step tests how the remembered text
// follows from the state before it. The steps depend on their order: the failure at 13s, for
// instance, comes after an answer at 12s and so leaves the device online.
TEST(DeviceListJson, FollowsEveryChangeOfTheFleetAndTheTime) {
    fleet::Fleet fleet(10s);
    DeviceListJson list;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::chrono::seconds at;  // asked at kStart + at
    };
    const std::vector<Step> steps = {
        {"listed, never polled", [&] { fleet.setDevices({device("127.0.5.2"), device("127.0.5.1", "S19")}); }, 0s},
        {"the same again", [] {}, 0s},
        {"one answers", [&] { fleet.record(poll("127.0.5.1:4028", 1s, 9e13)); }, 1s},
        {"the other answers", [&] { fleet.record(poll("127.0.5.2:4028", 2s, 5e13)); }, 2s},
        {"new readings", [&] { fleet.record(poll("127.0.5.1:4028", 11s, 8e13)); }, 11s},
        {"an alert",
         [&] {
             // The snapshot may be dereferenced below because a hashrate is passed here; a poll
             // made with std::nullopt would hold an error there.
             poll::PollResult hot = poll("127.0.5.2:4028", 12s, 5e13);
             hot.snapshot->temperatureChip = 95;  // over the default 90 °C
             fleet.record(hot);
         },
         12s},
        {"a failure, still online", [&] { fleet.record(poll("127.0.5.2:4028", 13s, std::nullopt)); }, 13s},
        {"offline by the time alone", [] {}, 40s},
        {"renamed", [&] { fleet.setDevices({device("127.0.5.2", "S9"), device("127.0.5.1", "S19")}); }, 40s},
        {"one taken off, one added", [&] { fleet.setDevices({device("127.0.5.3"), device("127.0.5.1", "S19")}); }, 41s},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto now = kStart + step.at;
        const auto states = fleet.devices(now);
        // The expected values are built from the fleet's states at the same instant that is later
        // given to make(). Alerts are summed over all devices, hashrate over those online with a
        // reading. The sums can be compared exactly: 9e13 + 5e13 = 1.4e14 is a whole number that a
        // double holds without rounding.
        boost::json::array afresh;
        std::size_t online = 0, alerts = 0;
        double hashrate = 0;
        for (const auto& state : states) {
            afresh.push_back(deviceJson(state));
            alerts += state.alerts.size();
            if (!state.online) continue;
            ++online;
            if (state.snapshot && state.snapshot->hashrate) hashrate += *state.snapshot->hashrate;
        }
        // Comparing both sides alone would also pass if no alert were raised at all, so this step
        // pins the number. The string_view makes it a comparison of the text, not of pointers.
        if (step.what == std::string_view("an alert")) ASSERT_EQ(alerts, 1u);
        const auto made = list.make(fleet, now);
        EXPECT_EQ(made.devices, jsonText(afresh));
        EXPECT_EQ(made.count, states.size());
        EXPECT_EQ(made.online, online);
        EXPECT_EQ(made.alerts, alerts);
        EXPECT_EQ(made.hashrate, hashrate);
    }
}

}  // namespace
}  // namespace corvane::monitor::web
