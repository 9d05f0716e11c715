// What a device draws and how efficiently it hashes, by the firmware's
// figures or the user's; and the user's expected hashrate in the hashrate
// rule.
#include "monitor/fleet/energy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/fleet/fleet.h"

namespace corvane::monitor::fleet {
namespace {

using namespace std::chrono_literals;

// A whole minute (1700000040 is 28333334 * 60), so polls at one-minute steps from here fall on
// minute boundaries.
const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1700000040));
// Has to be the id the fleet gives the endpoint built in device(), because poll results are
// matched to the device by it.
const std::string kId = "127.0.5.1:4028";

// Either figure left out stays not set, which is different from 0. The parsed host is dereferenced
// unchecked, so the literal must remain a valid address.
Device device(std::optional<double> powerWatts = std::nullopt, std::optional<double> expectedHashrate = std::nullopt) {
    Device d{Endpoint{*parseHost("127.0.5.1"), kMinerPort}, "", ""};
    d.powerWatts = powerWatts;
    d.expectedHashrate = expectedHashrate;
    return d;
}

// stated is the expected hashrate told by the firmware itself, as opposed to the user's figure in
// Device. Uptime is a fixed day, whatever the time of the poll that carries the snapshot.
miners::Snapshot readings(std::optional<double> hashrate, std::optional<double> powerWatts = std::nullopt,
                          std::optional<double> stated = std::nullopt) {
    miners::Snapshot s;
    s.hashrate = hashrate;
    s.powerWatts = powerWatts;
    s.hashrateExpected = stated;
    s.uptimeSeconds = 86400;
    return s;
}

TEST(DeviceEnergy, PowerIsTheFirmwaresElseTheNominalAndEfficiencyNeedsBoth) {
    struct Case {
        const char* name;
        Device config;
        // Empty stands for a device not yet read; the loop then passes a null snapshot.
        std::optional<miners::Snapshot> readings;
        std::optional<DevicePower> power;
        std::optional<double> joules;  // per TH
    };
    // Efficiency is watts over TH/s: 3250 W at 100e12 H/s is 3250 / 100 = 32.5 J/TH. A hashrate
    // that is missing or 0 gives no efficiency rather than a division by zero, though the power is
    // still told.
    const Case cases[] = {
        {"firmware power", device(), readings(100e12, 3250), DevicePower{3250, PowerSource::firmware}, 32.5},
        {"the firmware's figure before the nominal one", device(3000), readings(100e12, 3250),
         DevicePower{3250, PowerSource::firmware}, 32.5},
        {"nominal power where the firmware says none", device(3010), readings(95e12), DevicePower{3010, PowerSource::nominal},
         3010 / 95.0},
        {"a firmware reading of 0 W is none", device(3010), readings(95e12, 0), DevicePower{3010, PowerSource::nominal},
         3010 / 95.0},
        {"nominal power before the first readings", device(1350), std::nullopt, DevicePower{1350, PowerSource::nominal},
         std::nullopt},
        {"no power known", device(), readings(100e12), std::nullopt, std::nullopt},
        {"power without a hashrate", device(3000), readings(std::nullopt), DevicePower{3000, PowerSource::nominal},
         std::nullopt},
        {"power while hashing nothing", device(), readings(0, 180), DevicePower{180, PowerSource::firmware}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const miners::Snapshot* snapshot = c.readings ? &*c.readings : nullptr;
        const auto power = powerOf(c.config, snapshot);
        // Stops the test on a mismatch, so that c.power can be dereferenced below whenever power
        // is set.
        ASSERT_EQ(power.has_value(), c.power.has_value());
        if (power) {
            EXPECT_EQ(power->watts, c.power->watts);
            EXPECT_EQ(power->source, c.power->source);
        }
        // Takes the watts powerOf chose, so a case with nominal power also checks that the
        // efficiency follows from it.
        const auto joules = joulesPerTerahash(power ? std::optional(power->watts) : std::nullopt,
                                              snapshot ? snapshot->hashrate : std::nullopt);
        ASSERT_EQ(joules.has_value(), c.joules.has_value());
        if (joules) EXPECT_DOUBLE_EQ(*joules, *c.joules);
    }
}

// The measured 50e12 must never stand in for an expected figure: with neither the firmware's nor
// the user's, the result is empty.
TEST(DeviceEnergy, ExpectedHashrateIsTheFirmwaresElseTheUsers) {
    const miners::Snapshot stated = readings(50e12, std::nullopt, 60e12);
    const miners::Snapshot silent = readings(50e12);
    EXPECT_EQ(expectedHashrateOf(device(std::nullopt, 200e12), &stated), 60e12);
    EXPECT_EQ(expectedHashrateOf(device(std::nullopt, 200e12), &silent), 200e12);
    EXPECT_EQ(expectedHashrateOf(device(std::nullopt, 200e12), nullptr), 200e12);
    EXPECT_EQ(expectedHashrateOf(device(), &silent), std::nullopt);
}

// A poll a minute for 20 minutes of a miner running for a day at 45 TH/s;
// the seconds after kStart at which hashrateLow started, and whether the
// past asked for was that of a device with an expected figure.
struct RuleRun {
    std::vector<long> starts;
    // One entry for each time the fleet asks for a past hashrate, in order.
    std::vector<bool> askedStated;
};
RuleRun hashrateLowRun(const Device& config, std::optional<double> stated) {
    rules::Settings settings;
    // The same interval as the fleet's 60s and the loop's steps below.
    settings.pollSeconds = 60;
    Fleet fleet(60s, settings);
    fleet.setDevices({config});
    RuleRun run;
    // Only notes the question and supplies no past, so the rule has just the readings of this run
    // to go by.
    fleet.setPastHashrate([&](const std::string&, bool s, WallClock::time_point) { run.askedStated.push_back(s); });
    fleet.addObserver([&](const FleetEvent& event) {
        for (const rules::AlertChange& change : event.alerts) {
            // The end of an alert and alerts of other kinds are left out, so starts holds nothing
            // but beginnings of hashrateLow.
            if (change.kind == rules::AlertKind::hashrateLow && change.started) {
                run.starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(change.at - kStart).count());
            }
        }
    });
    // Both ends count: 21 polls, the last at 1200 s. An alert starting at 900 s is followed by
    // five more polls, in which a wrong second start would show.
    for (int minute = 0; minute <= 20; ++minute) {
        poll::PollResult result;
        result.id = kId;
        result.at = kStart + std::chrono::minutes(minute);
        result.snapshot = readings(45e12, std::nullopt, stated);
        fleet.record(std::move(result));
    }
    return run;
}

TEST(FleetEnergy, TheUsersExpectedHashrateDrivesHashrateLow) {
    struct Case {
        const char* name;
        Device config;
        std::optional<double> stated;  // by the firmware
        std::vector<long> starts;
        bool askedStated;
    };
    // The miner makes 45 TH/s. Against the user's 100 that is 45%, and the alert starts once, at
    // the poll of minute 15. In the last case the firmware's 46 makes it about 98%, so nothing
    // starts; had the user's 100 been used, 900 would appear there too.
    const Case cases[] = {
        // Against the median of its own steady readings nothing is low.
        {"no expected figure", device(), std::nullopt, {}, false},
        {"the user expects 100 TH/s", device(std::nullopt, 100e12), std::nullopt, {900}, true},
        {"the user expects what it makes", device(std::nullopt, 45e12), std::nullopt, {}, true},
        {"the firmware's figure comes first", device(std::nullopt, 100e12), 46e12, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuleRun run = hashrateLowRun(c.config, c.stated);
        EXPECT_EQ(run.starts, c.starts);
        // A vector of exactly one element: over all 21 polls the past is asked for once, not at
        // each poll.
        EXPECT_EQ(run.askedStated, std::vector<bool>{c.askedStated});
    }
}

// The nominal 3010 W is set throughout, so an empty power after a failed poll shows that the
// nominal figure isn't used for a device that doesn't answer.
TEST(FleetEnergy, PollsCarryThePowerDrawnAndBriefsWhileOnline) {
    Fleet fleet(10s);
    fleet.setDevices({device(3010)});
    std::vector<std::optional<double>> powers;
    fleet.addObserver([&](const FleetEvent& event) {
        // Keeps one entry per poll, failed ones included, so powers lines up with the record calls
        // below.
        if (event.polled) powers.push_back(event.powerWatts);
    });
    const auto record = [&](std::chrono::seconds at, std::optional<miners::Snapshot> snapshot) {
        poll::PollResult result;
        result.id = kId;
        result.at = kStart + at;
        if (snapshot) {
            result.snapshot = *snapshot;
        } else {
            // A failed poll carries an error in place of the readings.
            result.snapshot = fail(Error::message("tempo esgotado"));
        }
        fleet.record(std::move(result));
    };
    // Each brief is asked for one second after a poll, well within the 10s interval. The
    // firmware's 3250 comes first, then the nominal 3010 once the reading has no power.
    record(0s, readings(95e12, 3250));
    EXPECT_EQ(fleet.briefs(kStart + 1s).at(0).powerWatts, 3250);
    record(10s, readings(95e12));
    EXPECT_EQ(fleet.briefs(kStart + 11s).at(0).powerWatts, 3010);
    record(20s, std::nullopt);
    record(30s, std::nullopt);
    EXPECT_EQ(powers, (std::vector<std::optional<double>>{3250, 3010, std::nullopt, std::nullopt}));
    // Offline: it draws nothing the farm counts.
    EXPECT_EQ(fleet.briefs(kStart + 31s).at(0).powerWatts, std::nullopt);
}

}  // namespace
}  // namespace corvane::monitor::fleet
