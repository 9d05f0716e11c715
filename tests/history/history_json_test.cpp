/*
 * Pins the JSON text made from device and farm points. Two tests compare whole strings, so the
 * field order, the nulls and the form of the numbers are all fixed by them; a change to any of
 * these has to be made here too. The last test parses the text instead and compares the numbers
 * themselves.
 */
#include "monitor/history/history_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::monitor::history {
namespace {

TEST(HistoryJson, WritesDevicePointsWithUnknownReadingsAsNull) {
    struct Case {
        const char* name;
        std::vector<DevicePoint> points;
        const char* json;
    };
    // JSON has no NaN or infinity, so these become null like unknown readings. A reading of 0
    // stays 0, which keeps it apart from an unknown one.
    const Case cases[] = {
        {"no points", {}, R"({"points":[]})"},
        {"every reading",
         {{.t = 1700000000,
           .hashrate = 1.105e14,
           .temperatureChip = 71.5,
           .temperatureBoard = 60,
           .fanRpm = 5040,
           .online = true}},
         R"({"points":[{"t":1700000000,"hashrate":1.105e+14,"temperatureChip":71.5,)"
         R"("temperatureBoard":60,"fanRpm":5040,"online":true}]})"},
        {"unknown readings, and values that are not numbers",
         {{.t = 60,
           .hashrate = std::nullopt,
           .temperatureChip = std::nullopt,
           .temperatureBoard = std::nullopt,
           .fanRpm = std::nullopt,
           .online = false},
          {.t = 120,
           .hashrate = std::numeric_limits<double>::quiet_NaN(),
           .temperatureChip = INFINITY,
           .temperatureBoard = 0,
           .fanRpm = 0.1,
           .online = true}},
         R"({"points":[{"t":60,"hashrate":null,"temperatureChip":null,"temperatureBoard":null,"fanRpm":null,)"
         R"("online":false},{"t":120,"hashrate":null,"temperatureChip":null,"temperatureBoard":0,"fanRpm":0.1,)"
         R"("online":true}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = devicePointsJson(c.points);
        EXPECT_EQ(json, c.json);
        // Guards against an expected string that is itself malformed.
        EXPECT_TRUE(nlohmann::json::accept(json));
    }
}

TEST(HistoryJson, WritesFarmPoints) {
    // With no device online the rate is null, while the device counts are still written.
    const std::vector<FarmPoint> points = {
        {.t = 900, .hashrate = 2.5e15, .devices = 20, .online = 19},
        {.t = 1800, .hashrate = std::nullopt, .devices = 3, .online = 0},
    };
    EXPECT_EQ(farmPointsJson(points),
              R"({"points":[{"t":900,"hashrate":2.5e+15,"devices":20,"online":19},)"
              R"({"t":1800,"hashrate":null,"devices":3,"online":0}]})");
}

TEST(HistoryJson, NumbersReadBackExactly) {
    // Means of polls have long fractions; the text must give back the same
    // double so that charts and tests see what was stored.
    const double values[] = {1.0 / 3 * 1e14, 70.123456789012345, 1e-7, 1.7976931348623157e308};
    for (double v : values) {
        SCOPED_TRACE(v);
        DevicePoint point;
        point.hashrate = v;
        const auto parsed = nlohmann::json::parse(devicePointsJson(std::vector<DevicePoint>{point}));
        // Compared exactly, without a tolerance: a third of 1e14 fails if digits are cut, and the
        // largest double fails if the text is rounded up.
        EXPECT_EQ(parsed["points"][0]["hashrate"].get<double>(), v);
    }
}

}  // namespace
}  // namespace corvane::monitor::history
