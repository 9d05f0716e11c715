// The fleet's state as polls come in: the online/offline rules, what an
// offline device keeps, and how the list's changes and observers meet it.
#include "monitor/fleet/fleet.h"
#include "monitor/miners/family.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::monitor::fleet {
namespace {

using namespace std::chrono_literals;

// Replays short poll histories into a Fleet and checks the state it derives from them.
// setDevices() comes before record(), because results for ids that are not listed are dropped. The
// state is then asked for at a given moment, since the age of the last reading counts as well as
// the results themselves. Later tests turn to the order of the list, the short form given by
// briefs(), and the events and alerts that observers receive. Times are offsets from kStart, so no
// test waits.
const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1700000000));

// The host must parse, as the result is dereferenced at once. The name stays empty; tests that
// need one set it on the returned device.
Device device(const char* host, std::uint16_t port = kMinerPort) { return Device{Endpoint{*parseHost(host), port}, "", ""}; }

// A poll of "127.0.5.1:4028" that ended `at` after kStart: readings with
// `hashrate`, or the failure `error`.
poll::PollResult poll(std::chrono::milliseconds at, std::optional<std::string> error = std::nullopt, double hashrate = 1e14) {
    poll::PollResult result;
    result.id = "127.0.5.1:4028";
    result.at = kStart + at;
    // Only a text is given here. Tests in which the error's code decides the outcome use failure()
    // further down.
    if (error) {
        result.snapshot = fail(Error::message(*error));
    } else {
        miners::Snapshot snapshot;
        snapshot.make = "Antminer";
        snapshot.hashrate = hashrate;
        result.snapshot = snapshot;
        result.family = miners::Family::antminer;
    }
    return result;
}

TEST(FleetPresence, FollowsTheTwoIntervalsAndTwoFailuresRules) {
    struct Case {
        const char* label;
        std::vector<poll::PollResult> polls;
        std::chrono::milliseconds at;  // the time asked about, after kStart
        bool online;
        std::optional<std::chrono::milliseconds> offlineSince;
        std::optional<std::string> error;
        int failures;
    };
    // The interval is 10 s, so a reading at 0 s holds up to and including 20 s; at 20.001 s the
    // device is offline, since 20 s and not since the moment of asking. Two failures in a row put
    // it offline from the second one, here 15 s. When both rules apply the earlier time wins: 0 s
    // + 20 s comes before the second failure at 30 s. A device that never answered has no reading
    // to age, so its first failure, at 3 s, is the start.
    const std::vector<Case> cases = {
        {"not polled yet", {}, 5s, false, std::nullopt, std::nullopt, 0},
        {"answered", {poll(0s)}, 5s, true, std::nullopt, std::nullopt, 0},
        {"last answer exactly two intervals old", {poll(0s)}, 20s, true, std::nullopt, std::nullopt, 0},
        {"last answer older than two intervals", {poll(0s)}, 20001ms, false, 20s, std::nullopt, 0},
        {"one failure keeps it online", {poll(0s), poll(10s, "tempo esgotado")}, 11s, true, std::nullopt,
         "tempo esgotado", 1},
        {"two failures in a row", {poll(0s), poll(10s, "tempo esgotado"), poll(15s, "conexão recusada")}, 15s,
         false, 15s, "conexão recusada", 2},
        {"failures apart are no run", {poll(0s), poll(10s, "tempo esgotado"), poll(12s), poll(14s, "x")}, 15s,
         true, std::nullopt, "x", 1},
        {"an answer ends the offline time", {poll(0s), poll(1s, "a"), poll(2s, "b"), poll(3s)}, 4s, true,
         std::nullopt, std::nullopt, 0},
        {"the earlier rule tells since when", {poll(0s), poll(25s, "a"), poll(30s, "b")}, 30s, false, 20s, "b",
         2},
        {"never answered: offline from the first failure", {poll(3s, "conexão recusada")}, 4s, false, 3s,
         "conexão recusada", 1},
        {"never answered, failing on", {poll(3s, "a"), poll(13s, "b"), poll(23s, "c")}, 24s, false, 3s, "c", 3},
    };
    // Each case gets a fresh fleet, so no run of failures carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fleet fleet(10s);
        fleet.setDevices({device("127.0.5.1")});
        for (const auto& p : c.polls) fleet.record(p);
        const auto state = fleet.device("127.0.5.1:4028", kStart + c.at);
        // The lines below dereference the state. A failed ASSERT leaves the whole test, so the
        // cases after it would not run either.
        ASSERT_TRUE(state);
        EXPECT_EQ(state->online, c.online);
        // Offsets become points in time here, and an empty offset demands an empty field: an
        // online device must not keep an old offlineSince.
        EXPECT_EQ(state->offlineSince, c.offlineSince ? std::optional(kStart + *c.offlineSince) : std::nullopt);
        EXPECT_EQ(state->error, c.error);
        EXPECT_EQ(state->consecutiveFailures, c.failures);
    }
}

// A failed poll of "127.0.5.1:4028" with the code the poll gave it.
poll::PollResult failure(std::chrono::milliseconds at, std::error_code code) {
    poll::PollResult result;
    result.id = "127.0.5.1:4028";
    result.at = kStart + at;
    // The text is the same for every code, so it cannot be what the fleet tells the conditions
    // apart by.
    result.snapshot = fail(Error::fromCode(code, "falhou"));
    return result;
}

TEST(FleetState, TellsOfflineFromUnreadableByTheFailuresCode) {
    // The first three codes mean that nothing came back and lead to offline. The last three mean
    // that the device answered with something unusable and lead to unreadable.
    const auto timedOut = std::make_error_code(std::errc::timed_out);
    const auto refusedConnection = std::make_error_code(std::errc::connection_refused);
    const auto closedSilently = std::make_error_code(std::errc::no_message_available);
    const auto invalid = make_error_code(miners::ReplyError::invalid);
    const auto refusedCommand = make_error_code(miners::ReplyError::refused);
    const auto tooLarge = std::make_error_code(std::errc::message_size);
    using enum DeviceCondition;
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* label;
        std::vector<poll::PollResult> polls;
        ms at;
        DeviceCondition condition;
        // since goes with whatever condition is expected, online included. offlineSince is filled
        // for offline alone and then equals since.
        std::optional<ms> since;
        std::optional<ms> offlineSince;
    };
    // Leaving online takes two failures or two intervals, whichever is earlier: with a reading at
    // 0 s and unreadable replies at 10 s and 30 s, the start is 20 s. A device that is already
    // offline turns unreadable on its first unusable reply, at 20 s. Going from unreadable to
    // offline takes two silent polls, so silence at 30 s and 35 s counts from 35 s. A later good
    // poll does not move the start of online, which stays at 20 s.
    const std::vector<Case> cases = {
        {"timed out twice", {poll(0s), failure(10s, timedOut), failure(15s, timedOut)}, 16s, offline, 15s, 15s},
        {"connection refused", {poll(0s), failure(10s, refusedConnection), failure(12s, refusedConnection)}, 13s,
         offline, 12s, 12s},
        {"closed without a reply", {poll(0s), failure(10s, closedSilently), failure(12s, closedSilently)}, 13s,
         offline, 12s, 12s},
        {"replies not understood", {poll(0s), failure(10s, invalid), failure(15s, invalid)}, 16s, unreadable, 15s,
         std::nullopt},
        {"every command refused", {poll(0s), failure(10s, refusedCommand), failure(15s, refusedCommand)}, 16s,
         unreadable, 15s, std::nullopt},
        {"a reply too large", {poll(0s), failure(10s, tooLarge), failure(15s, tooLarge)}, 16s, unreadable, 15s,
         std::nullopt},
        {"unreadable long after its last reading", {poll(0s), failure(10s, invalid), failure(30s, invalid)}, 31s,
         unreadable, 20s, std::nullopt},
        {"never read, answering", {failure(3s, invalid)}, 4s, unreadable, 3s, std::nullopt},
        {"unreadable, then silent: offline from the silence",
         {poll(0s), failure(10s, invalid), failure(20s, invalid), failure(30s, timedOut), failure(35s, timedOut)},
         36s, offline, 35s, 35s},
        {"offline, then answering unreadably", {failure(0s, timedOut), failure(10s, timedOut), failure(20s, invalid)},
         21s, unreadable, 20s, std::nullopt},
        {"online again from the first reading after an outage",
         {failure(0s, timedOut), failure(10s, timedOut), poll(20s), poll(30s)}, 31s, online, 20s, std::nullopt},
        {"one unreadable reply keeps it online", {poll(0s), failure(10s, invalid)}, 11s, online, 0s, std::nullopt},
        // Results that end out of order must not put the outage before the
        // last good poll.
        {"offline never before the last reading", {poll(30s), failure(10s, timedOut), failure(12s, timedOut)}, 31s,
         offline, 30s, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fleet fleet(10s);
        fleet.setDevices({device("127.0.5.1")});
        for (const auto& p : c.polls) fleet.record(p);
        const auto state = fleet.device("127.0.5.1:4028", kStart + c.at);
        ASSERT_TRUE(state);
        EXPECT_EQ(conditionName(state->condition), conditionName(c.condition));
        // An unreadable device is not online either, although it has no offlineSince.
        EXPECT_EQ(state->online, c.condition == online);
        EXPECT_EQ(state->conditionSince, c.since ? std::optional(kStart + *c.since) : std::nullopt);
        EXPECT_EQ(state->offlineSince, c.offlineSince ? std::optional(kStart + *c.offlineSince) : std::nullopt);
        // A device that was never read has no lastSeen, so the order is checked only where both
        // times exist.
        if (state->offlineSince && state->lastSeen) EXPECT_GE(*state->offlineSince, *state->lastSeen);
        // briefs() must reach the same condition for the same moment as device() does.
        const auto brief = fleet.briefs(kStart + c.at);
        ASSERT_EQ(brief.size(), 1u);
        EXPECT_EQ(conditionName(brief[0].condition), conditionName(c.condition));
    }
}

TEST(FleetState, AnOfflineDeviceKeepsItsLastReadings) {
    // With a 1 s interval the reading is exactly two intervals old at 2 s, which alone would still
    // be online. It is the second failure that puts the device offline.
    Fleet fleet(1s);
    fleet.setDevices({device("127.0.5.1")});
    fleet.record(poll(0s, std::nullopt, 5e13));
    fleet.record(poll(1s, "conexão recusada"));
    fleet.record(poll(2s, "conexão recusada"));
    const auto state = *fleet.device("127.0.5.1:4028", kStart + 2s);
    EXPECT_FALSE(state.online);
    // lastSeen stays at the last good poll; failed polls do not move it.
    EXPECT_EQ(state.lastSeen, kStart);
    EXPECT_EQ(state.family, miners::Family::antminer);
    ASSERT_TRUE(state.snapshot);
    EXPECT_EQ(state.snapshot->hashrate, 5e13);
    EXPECT_EQ(state.snapshot->make, "Antminer");
}

TEST(FleetState, TheListDecidesWhichDevicesAreKept) {
    Fleet fleet(10s);
    fleet.setDevices({device("127.0.5.1"), device("127.0.5.2")});
    fleet.record(poll(0s));
    auto renamed = device("127.0.5.1");
    renamed.name = "S19";
    fleet.setDevices({device("127.0.5.10"), renamed, device("::1")});

    const auto states = fleet.devices(kStart + 1s);
    std::vector<std::string> ids;
    for (const auto& s : states) ids.push_back(s.config.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"127.0.5.1:4028", "127.0.5.10:4028", "[::1]:4028"}));
    EXPECT_EQ(states[0].config.name, "S19");
    EXPECT_TRUE(states[0].online) << "a renamed device keeps its state";
    EXPECT_FALSE(states[1].lastSeen);

    // A result for a device removed meanwhile is dropped.
    fleet.setDevices({});
    // The late result must not bring the device back, neither in the list nor when asked for by
    // id.
    fleet.record(poll(2s));
    EXPECT_TRUE(fleet.devices(kStart + 2s).empty());
    EXPECT_FALSE(fleet.device("127.0.5.1:4028", kStart + 2s));
}

TEST(FleetState, ListsDevicesByAddressThenPort) {
    Fleet fleet(10s);
    // Ids in text order would put "127.0.5.10" before "127.0.5.9".
    fleet.setDevices({device("miner-a"), device("127.0.5.10"), device("::1"), device("127.0.5.9", 4029),
                      device("127.0.5.9")});
    const auto ids = [&fleet] {
        std::vector<std::string> out;
        for (const auto& s : fleet.devices(kStart)) out.push_back(s.config.id());
        return out;
    };
    // IPv4 addresses come first and compare as numbers, then IPv6, then host names. The port
    // decides between equal addresses, so 4028 stands before 4029.
    EXPECT_EQ(ids(), (std::vector<std::string>{"127.0.5.9:4028", "127.0.5.9:4029", "127.0.5.10:4028", "[::1]:4028",
                                               "miner-a:4028"}));
    fleet.setDevices({device("127.0.5.10"), device("127.0.4.200"), device("127.0.5.2")});
    EXPECT_EQ(ids(), (std::vector<std::string>{"127.0.4.200:4028", "127.0.5.2:4028", "127.0.5.10:4028"}));
}

TEST(FleetState, BriefsFollowTheStates) {
    Fleet fleet(10s);
    auto named = device("127.0.5.1");
    named.name = "S19";
    fleet.setDevices({device("127.0.5.10"), named});
    fleet.record(poll(0s, std::nullopt, 9e13));
    // At 1 s the polled device is online. At 25 s its reading is older than the 20 s that two
    // intervals allow, so both views are compared on each side of the change.
    for (const auto at : {1s, 25s}) {
        SCOPED_TRACE(at.count());
        const auto states = fleet.devices(kStart + at);
        const auto briefs = fleet.briefs(kStart + at);
        // Both lists are read by the same index below, which needs equal sizes and the same order.
        ASSERT_EQ(briefs.size(), states.size());
        for (std::size_t i = 0; i < briefs.size(); ++i) {
            EXPECT_EQ(briefs[i].id, states[i].config.id());
            EXPECT_EQ(briefs[i].name, states[i].config.name);
            EXPECT_EQ(briefs[i].online, states[i].online);
        }
    }
    EXPECT_EQ(fleet.briefs(kStart + 1s)[0].hashrate, 9e13);
    // The full state would still hold the last readings of an offline device; the brief leaves the
    // hashrate empty.
    EXPECT_FALSE(fleet.briefs(kStart + 25s)[0].hashrate) << "an offline device adds nothing to the totals";
    EXPECT_FALSE(fleet.briefs(kStart + 1s)[1].hashrate);
}

// Observers see each change once, in order, with the alerts it started or
// ended; the readings they get are the very ones the fleet keeps.
TEST(FleetState, ObserversSeeEveryChangeWithItsAlerts) {
    Fleet fleet(10s);
    // A flat copy of an event that can be compared as a whole. An empty failure text stands for an
    // event without a failure.
    struct Seen {
        std::string id;
        bool polled = false;
        bool readings = false;
        std::string failure;
        std::vector<std::pair<rules::AlertKind, bool>> alerts;  // kind, started
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    // Addresses are kept, not copies, because the test is about identity. They are compared later
    // but never dereferenced, as the snapshots may be gone once the device is removed.
    std::vector<const miners::Snapshot*> shared;  // the event's readings and the state's, side by side
    fleet.addObserver([&](const FleetEvent& event) {
        // Called outside the fleet's lock: reading the fleet again is fine.
        const auto state = fleet.device(event.id, event.at);
        if (event.readings) {
            shared.push_back(event.readings.get());
            // Both addresses are taken in the same call, while the event still holds its readings.
            shared.push_back(state ? state->snapshot.get() : nullptr);
        }
        Seen& s = seen.emplace_back(Seen{event.id, event.polled, event.readings != nullptr,
                                         event.failure ? event.failure->text() : ""});
        for (const rules::AlertChange& change : event.alerts) s.alerts.emplace_back(change.kind, change.started);
    });
    // Listing a new device with no alerts brings no event: the first one expected is the poll at 0
    // s.
    fleet.setDevices({device("127.0.5.1")});
    fleet.record(poll(0s));
    poll::PollResult hot = poll(1s);
    hot.snapshot->temperatureChip = 95;  // over the default 90 °C
    fleet.record(hot);
    // A single failure reports no alert change. The overheat alert started at 1 s keeps going and
    // ends only with the removal.
    fleet.record(poll(2s, "a"));
    poll::PollResult stranger = poll(3s);
    stranger.id = "127.0.5.99:4028";
    // The id is not on the list, so the result is dropped and observers hear nothing of it.
    fleet.record(stranger);
    fleet.setDevices({});  // taken off the list: its alert ends

    using rules::AlertKind;
    // The last event comes from setDevices(), not from a poll: it has neither readings nor a
    // failure, just the end of the alert.
    const std::vector<Seen> expected = {
        {"127.0.5.1:4028", true, true, "", {}},
        {"127.0.5.1:4028", true, true, "", {{AlertKind::overheat, true}}},
        {"127.0.5.1:4028", true, false, "a", {}},
        {"127.0.5.1:4028", false, false, "", {{AlertKind::overheat, false}}},
    };
    EXPECT_EQ(seen, expected);
    // Two events carry readings and each adds a pair, which makes four. The size must be right
    // before the entries are indexed.
    ASSERT_EQ(shared.size(), 4u);
    EXPECT_EQ(shared[0], shared[1]);
    EXPECT_EQ(shared[2], shared[3]);
}

// Alerts of the last run go on without a new start; those of a device no
// longer listed end at once.
TEST(FleetState, RestoredAlertsGoOnOrEnd) {
    Fleet fleet(10s);
    std::vector<std::pair<std::string, bool>> changes;  // device, started
    fleet.addObserver([&](const FleetEvent& event) {
        for (const rules::AlertChange& change : event.alerts) changes.emplace_back(event.id, change.started);
    });
    // The list has to be in place before restoreAlerts(), which ends the alerts of devices it does
    // not find there.
    fleet.setDevices({device("127.0.5.1")});
    fleet.restoreAlerts({{"127.0.5.1:4028", rules::AlertKind::overheat, kStart - 60s},
                         {"127.0.5.2:4028", rules::AlertKind::offline, kStart - 30s}},
                        kStart);
    const std::vector<std::pair<std::string, bool>> expected = {{"127.0.5.2:4028", false}};
    EXPECT_EQ(changes, expected);
    // Nothing has been polled yet, so the alert seen here can only come from the restore.
    const auto state = fleet.device("127.0.5.1:4028", kStart);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->alerts.size(), 1u);
    EXPECT_EQ(state->alerts[0].kind, rules::AlertKind::overheat);
    // The start from the last run is kept, not replaced by the time of the restore.
    EXPECT_EQ(state->alerts[0].since, kStart - 60s);
    // Hot again: no second start.
    poll::PollResult hot = poll(1s);
    hot.snapshot->temperatureChip = 95;
    fleet.record(hot);
    // 95 is over the default limit, but the alert is already running, so the list of changes stays
    // as it was.
    EXPECT_EQ(changes, expected);
}

}  // namespace
}  // namespace corvane::monitor::fleet
