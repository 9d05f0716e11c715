// The farm's energy in the history: each minute's power summed over the
// devices, read back over a span (so that a restart loses nothing), filled
// in for files of an older version, and the power the recorder is handed.
#include <gtest/gtest.h>

#include <string>

#include "monitor/history/recorder.h"
#include "monitor/history/schema.h"
#include "store_fixture.h"

namespace corvane::monitor::history {
namespace {

using namespace std::chrono_literals;

constexpr double TH = 1e12;

// A farm of known powers, polled twice a minute for `minutes` from T0:
// "a" reads 3200 W and 3300 W by turns (3250 W a minute), "b" 1500 W until
// it stops answering at minute 50, "c" 3010 W. Returns the watt-minutes of
// the minutes from `from` on, as worked out here.
double pollFarm(Store& store, int minutes, std::int64_t from) {
    double wattMinutes = 0;
    for (int i = 0; i < minutes; ++i) {
        const std::int64_t t = T0 + i * kMinute;
        for (const int second : {10, 40}) {
            Sample a = reading(100 * TH);
            a.powerWatts = second == 10 ? 3200 : 3300;
            store.record("a", t + second, a);
            Sample b = reading(50 * TH);
            b.powerWatts = 1500;
            store.record("b", t + second + 1, i < 50 ? b : Sample{});
            Sample c = reading(95 * TH);
            c.powerWatts = 3010;
            store.record("c", t + second + 2, c);
        }
        if (t >= from) wattMinutes += 3250 + (i < 50 ? 1500 : 0) + 3010;
        EXPECT_FALSE(store.flush(t + kMinute + 3)) << store.status().text();
    }
    return wattMinutes;
}

TEST_F(StoreTest, TheFarmsEnergyIsTheSumOfItsMinutesAcrossARestart) {
    const int minutes = 150;  // across two hour boundaries, where rows move
    const std::int64_t now = T0 + minutes * kMinute + 10;
    double all = 0;
    {
        auto store = open();
        all = pollFarm(*store, minutes, T0);
    }
    // From minute 30: "b" draws for 20 of the 120 minutes left.
    const double sinceHalfHour = 120 * (3250.0 + 3010) + 20 * 1500.0;
    auto store = open();
    struct Case {
        const char* name;
        std::int64_t from, to;
        double wattMinutes;
        std::int64_t counted;
        std::optional<std::int64_t> through;
    };
    const Case cases[] = {
        {"all of it", T0, now, all, minutes, T0 + minutes * kMinute},
        {"from the half hour", T0 + 30 * kMinute, now, sinceHalfHour, minutes - 30, T0 + minutes * kMinute},
        {"an hour's worth", T0 + 60 * kMinute, T0 + 120 * kMinute, 60 * (3250.0 + 3010), 60, T0 + 120 * kMinute},
        {"before the first minute", T0 - kHour, T0, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto energy = store->farmEnergy(c.from, c.to);
        ASSERT_TRUE(energy) << energy.error().text();
        EXPECT_NEAR(energy->wattMinutes, c.wattMinutes, c.wattMinutes * 0.01);
        EXPECT_EQ(energy->minutes, c.counted);
        EXPECT_EQ(energy->through, c.through);
    }
    // 150 minutes of 7760 W less 100 minutes of b's 1500 W: 17.233 kWh.
    EXPECT_NEAR(store->farmEnergy(T0, now)->wattMinutes / 60 / 1000, (150 * 7760.0 - 100 * 1500) / 60 / 1000, 0.0001);
}

TEST_F(StoreTest, AnOlderFileGetsTheFarmsPowerFromTheRowsItHolds) {
    const int minutes = 75;  // the first hour's rows moved, and still in their recent table too
    double expected = 0;
    {
        auto store = open();
        expected = pollFarm(*store, minutes, T0);
    }
    ASSERT_GT(rawInt("SELECT count(*) FROM device_minute"), 0);
    ASSERT_GT(rawInt("SELECT count(*) FROM recent_even r JOIN device_minute m USING(t, device)") +
                  rawInt("SELECT count(*) FROM recent_odd r JOIN device_minute m USING(t, device)"),
              0);
    // As version 2 left it: no power in the farm's rows.
    rawExec(path(), "ALTER TABLE farm_minute DROP COLUMN power; PRAGMA user_version=2;");

    auto store = open();
    ASSERT_FALSE(store->status()) << store->status().text();
    EXPECT_EQ(rawInt("PRAGMA user_version"), kSchemaVersion);
    const auto energy = store->farmEnergy(T0, T0 + minutes * kMinute);
    ASSERT_TRUE(energy) << energy.error().text();
    EXPECT_NEAR(energy->wattMinutes, expected, expected * 1e-9);
    EXPECT_EQ(energy->minutes, minutes);
    // Minute 3 of every device, counted once.
    EXPECT_EQ(rawInt("SELECT power FROM farm_minute WHERE t = " + std::to_string(T0 + 3 * kMinute)), 7760);
}

// The recorder takes the power the fleet says a poll's device draws (its
// reading or the nominal power the user set), not the reading alone.
TEST_F(StoreTest, TheRecorderKeepsThePowerTheFleetHandsIt) {
    Recorder recorder(open(), 1s);
    const auto poll = [&](const char* id, std::int64_t at, std::optional<double> readPower, std::optional<double> drawn) {
        auto readings = std::make_shared<miners::Snapshot>();
        readings->hashrate = 100 * TH;
        readings->powerWatts = readPower;
        fleet::FleetEvent event;
        event.id = id;
        event.at = fleet::WallClock::time_point(std::chrono::seconds(at));
        event.polled = true;
        event.readings = readings;
        event.powerWatts = drawn;
        recorder.observe(event);
    };
    poll("read", T0 + 10, 3250, 3250);
    poll("nominal", T0 + 10, std::nullopt, 3010);
    poll("unknown", T0 + 10, std::nullopt, std::nullopt);
    recorder.flush(fleet::WallClock::time_point(std::chrono::seconds(T0 + kMinute + 5)));
    const auto power = [&](const char* id) {
        return rawText("SELECT coalesce(power, 'null') FROM recent_even r JOIN devices d ON d.id = r.device WHERE d.key = '" +
                       std::string(id) + "' UNION ALL SELECT coalesce(power, 'null') FROM recent_odd r JOIN devices d "
                       "ON d.id = r.device WHERE d.key = '" + std::string(id) + "'");
    };
    EXPECT_EQ(power("read"), "3250.0");
    EXPECT_EQ(power("nominal"), "3010.0");
    EXPECT_EQ(power("unknown"), "null");
    EXPECT_EQ(rawInt("SELECT power FROM farm_minute"), 6260);
}

}  // namespace
}  // namespace corvane::monitor::history
