// The fleet's version: what counts as a change of a device, the removals it
// remembers, and when a client's version is answered with the whole list.
#include "monitor/fleet/fleet.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::monitor::fleet {
namespace {

using namespace std::chrono_literals;

// Feeds a Fleet hand-made poll results and device lists, takes its version, makes one more step
// and checks what changesSince() answers for that version. Times are passed in as offsets from
// kStart, so nothing here waits or reads a clock. The first test asks whether the device at kId
// counts as changed. The other two follow removals, up to the point where the fleet no longer
// remembers enough of them and answers with its whole list.
const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1700000000));
const char* const kId = "127.0.5.1:4028";

Device device(const char* host, const char* name = "") { return Device{Endpoint{*parseHost(host), kMinerPort}, name, ""}; }

poll::PollResult readings(std::chrono::milliseconds at, double hashrate = 1e14, double temperature = 60) {
    poll::PollResult result;
    result.id = kId;
    result.at = kStart + at;
    miners::Snapshot snapshot;
    snapshot.make = "Antminer";
    snapshot.hashrate = hashrate;
    snapshot.temperatureChip = temperature;
    snapshot.pools = {{"stratum+tcp://pool.test:3333", "farm.1", true, true, 10, 0}};
    result.snapshot = snapshot;
    result.family = miners::Family::antminer;
    return result;
}

// The error code is the same for every failure made here and the text alone can differ, so
// "another failure while offline" is told from "the same failure" by its text.
poll::PollResult failure(std::chrono::milliseconds at, const char* text = "conexão recusada") {
    poll::PollResult result;
    result.id = kId;
    result.at = kStart + at;
    result.snapshot = fail(Error::fromCode(std::make_error_code(std::errc::connection_refused), text));
    return result;
}

std::vector<std::string> ids(const Fleet::Changes& changes) {
    std::vector<std::string> out;
    for (const DeviceState& state : changes.devices) out.push_back(state.config.id());
    return out;
}

TEST(FleetVersion, MovesOnlyWithWhatTheListShows) {
    using Step = std::function<void(Fleet&)>;
    struct Case {
        const char* label;
        Step before;  // then the version is taken 2 s before `at`
        Step step;    // then the changes are asked for at `at`
        std::chrono::milliseconds at;
        bool changed;
    };
    const auto none = [](Fleet&) {};
    // The result is captured by value, because the step runs later, when the temporary passed in
    // is gone.
    const auto record = [](poll::PollResult result) { return [result](Fleet& f) { f.record(result); }; };
    const auto then = [](Step a, Step b) { return [a, b](Fleet& f) { a(f); b(f); }; };
    auto otherPool = readings(10s);
    // 11 is neither of the counts readings() gives its pool (10 and 0), so this one field sets the
    // result apart from readings(10s).
    otherPool.snapshot->pools[0].accepted = 11;
    // With a 10 s interval, a device last read at 0 s is online up to 20 s. "offline with the time
    // alone" takes its version at 19 s and asks at 21 s, so the state turns in between with
    // nothing recorded; "still online a moment later" compares 17 s with 19 s and sees no turn.
    // The same failure repeated at 20 s adds to the run of failures and has a later time, and
    // neither counts as a change.
    const std::vector<Case> cases = {
        {"the same readings again", record(readings(0s)), record(readings(10s)), 11s, false},
        {"another hashrate", record(readings(0s)), record(readings(10s, 9e13)), 11s, true},
        {"another temperature", record(readings(0s)), record(readings(10s, 1e14, 61)), 11s, true},
        {"a pool's shares", record(readings(0s)), record(otherPool), 11s, true},
        {"the first failure while online", record(readings(0s)), record(failure(10s)), 11s, true},
        {"the same failure while offline", then(record(failure(0s)), record(failure(10s))), record(failure(20s)), 21s,
         false},
        {"another failure while offline", then(record(failure(0s)), record(failure(10s))),
         record(failure(20s, "tempo esgotado")), 21s, true},
        {"offline with the time alone", record(readings(0s)), none, 21s, true},
        {"still online a moment later", record(readings(0s)), none, 19s, false},
        {"back with the readings it had", then(record(readings(0s)), then(record(failure(10s)), record(failure(20s)))),
         record(readings(30s)), 31s, true},
        {"renamed", none, [](Fleet& f) { f.setDevices({device("127.0.5.1", "S19")}); }, 1s, true},
        {"the list written again as it was", none, [](Fleet& f) { f.setDevices({device("127.0.5.1")}); }, 1s, false},
        {"another device added", none,
         [](Fleet& f) { f.setDevices({device("127.0.5.1"), device("127.0.5.2")}); }, 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fleet fleet(10s);
        fleet.setDevices({device("127.0.5.1")});
        c.before(fleet);
        // The version depends on the time asked about as well, since a device can go offline
        // without a new result. It must be taken before the step.
        const std::uint64_t before = fleet.version(kStart + c.at - 2s);
        c.step(fleet);
        const Fleet::Changes changes = fleet.changesSince(before, kStart + c.at);
        EXPECT_FALSE(changes.full);
        const auto changed = ids(changes);
        EXPECT_EQ(std::find(changed.begin(), changed.end(), kId) != changed.end(), c.changed);
        // No case here takes a device off the list, so the version moves exactly when some device
        // is listed as changed.
        EXPECT_EQ(changes.version > before, !changed.empty());
        // Asked again with the version just given: nothing.
        EXPECT_TRUE(fleet.changesSince(changes.version, kStart + c.at).devices.empty());
    }
}

TEST(FleetVersion, TellsRemovalsAndWhenToSendEverything) {
    Fleet fleet(10s);
    fleet.setDevices({device("127.0.5.1"), device("127.0.5.2"), device("127.0.5.3")});
    const std::uint64_t listed = fleet.version(kStart);

    fleet.setDevices({device("127.0.5.1"), device("127.0.5.3")});
    const std::uint64_t removed = fleet.version(kStart);
    fleet.setDevices({device("127.0.5.3")});
    fleet.setDevices({device("127.0.5.3"), device("127.0.5.2")});  // listed again
    const std::uint64_t now = fleet.version(kStart);

    struct Case {
        const char* label;
        std::uint64_t since;
        bool full;
        std::vector<std::string> devices;
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"from the first list", listed, false, {"127.0.5.2:4028"}, {"127.0.5.1:4028"}},
        {"after the first removal", removed, false, {"127.0.5.2:4028"}, {"127.0.5.1:4028"}},
        {"up to date", now, false, {}, {}},
        {"a version of an earlier run", 1, true, {"127.0.5.2:4028", "127.0.5.3:4028"}, {}},
        {"never asked", 0, true, {"127.0.5.2:4028", "127.0.5.3:4028"}, {}},
        {"a version not given yet", now + 1, true, {"127.0.5.2:4028", "127.0.5.3:4028"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Fleet::Changes changes = fleet.changesSince(c.since, kStart);
        EXPECT_EQ(changes.version, now);
        EXPECT_EQ(changes.full, c.full);
        EXPECT_EQ(ids(changes), c.devices);
        EXPECT_EQ(changes.removed, c.removed);
    }
}

TEST(FleetVersion, ForgetsTheOldestRemovalsAndThenSendsEverything) {
    Fleet fleet(10s);
    std::vector<Device> many;
    // Both ends are included, which makes kMaxRemembered + 2 devices. All but the last are removed
    // below, so there is one removal more than the fleet remembers.
    for (std::size_t i = 0; i <= Fleet::kMaxRemembered + 1; ++i) {
        const std::string host = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        many.push_back(device(host.c_str()));
    }
    fleet.setDevices(many);
    const std::uint64_t before = fleet.version(kStart);
    fleet.setDevices({many.back()});

    const Fleet::Changes old = fleet.changesSince(before, kStart);
    EXPECT_TRUE(old.full) << "one removal more than remembered";
    EXPECT_EQ(ids(old), std::vector<std::string>{many.back().id()});

    // The last removal was the last change.
    const Fleet::Changes recent = fleet.changesSince(old.version - 1, kStart);
    // One version back, a single removal is new. This needs each removal made by one setDevices()
    // call to take a version number of its own.
    EXPECT_FALSE(recent.full);
    ASSERT_EQ(recent.removed.size(), 1u);
    EXPECT_NE(recent.removed[0], many.back().id());
}

}  // namespace
}  // namespace corvane::monitor::fleet
