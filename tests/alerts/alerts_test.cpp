/*
 * Plays scripted sequences of polls through an AlertTracker and compares the alert starts and ends
 * it reports with an expected list. Small builders produce timed steps, a Change edits the healthy
 * reading of a step, resultOf() turns the step into a poll result, and run() feeds the steps to a
 * new tracker and writes each change as a short string. The later tests drive the tracker directly
 * to check readings, start times and state restored before the first poll. Times are offsets from
 * t0, not the real clock, so steps have to be listed in time order.
 */
#include "monitor/rules/alerts.h"
#include "monitor/miners/family.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::monitor::rules {
namespace {

using namespace std::chrono_literals;
using miners::Snapshot;

// A whole minute, so that the hashrate's minute buckets line up with polls.
const WallClock::time_point t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

// A healthy S19 `second` seconds after t0, up for a day.
Snapshot healthy(int second) {
    // These values raise nothing under the default settings, so a case sees only the effect of its
    // own Change.
    Snapshot s;
    s.make = "Antminer";
    s.model = "Antminer S19";
    s.hashrate = 100e12;
    s.hashrateExpected = 100e12;
    s.temperatureChip = 70;
    s.temperatureBoard = 60;
    for (int i = 0; i < 3; ++i) s.boards.push_back({i, 33e12, 70, 60, 76});
    // Four turning fans are the baseline of the fan cases: three turning is one too few once four
    // were seen early or are stated as fitted.
    s.fans = {6000, 6000, 6000, 6000};
    // The first pool is alive and active, the second alive but idle, so a failover is modelled by
    // moving the flags from one to the other.
    s.pools = {{"stratum+tcp://pool.example:3333", "farm.1", true, true, 100, 1},
               {"stratum+tcp://backup.example:3333", "farm.1", true, false, 0, 0}};
    // Uptime grows with the poll's second, so healthy readings never look like a restart. A day is
    // also well past the fifteen minutes that hashrateLow waits after a miner's start.
    s.uptimeSeconds = 86400 + second;
    return s;
}

using Change = std::function<void(Snapshot&, int second)>;
// A failure is no answer at all (timed out); `unreadable` is an answer
// whose replies could not be read.
enum class What { answer, failure, unreadable, tick };
// `change` is applied only when `what` is answer; null leaves the reading healthy.
struct Step {
    int second;
    What what;
    Change change;
};
using Steps = std::vector<Step>;

// Successful polls at from, from + every, ... up to `to`.
Steps answers(int from, int to, int every, Change change = nullptr) {
    // `to` is included only when a step lands on it: 0 to 25 by 10 gives 0, 10 and 20. `every`
    // must be positive or the loop would not end.
    Steps steps;
    for (int s = from; s <= to; s += every) steps.push_back({s, What::answer, change});
    return steps;
}
// With `from` equal to `to` the loop runs exactly once.
Steps answer(int at, Change change = nullptr) { return answers(at, at, 1, std::move(change)); }
Steps failures(int from, int to, int every) {
    Steps steps;
    for (int s = from; s <= to; s += every) steps.push_back({s, What::failure, nullptr});
    return steps;
}
// Kept apart from failures() because such a reply still proves that the miner is there: it holds
// off offline, yet says nothing about temperatures, fans or uptime.
Steps unreadable(int from, int to, int every) {
    Steps steps;
    for (int s = from; s <= to; s += every) steps.push_back({s, What::unreadable, nullptr});
    return steps;
}
// A tick brings no poll result, only the passing of time, so offline can start between two polls.
Steps tick(int at) { return {{at, What::tick, nullptr}}; }
// Parts are appended in the order given, not sorted by second, so a misplaced part would make the
// tracker's time run backwards.
Steps join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const Steps& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Only the miner-wide chip reading changes; the boards' own sensors stay as healthy() set them.
Change chip(double celsius) {
    return [celsius](Snapshot& s, int) { s.temperatureChip = celsius; };
}
// The stated 100 TH/s stays in place, so 70e12 means 70% of the expected figure.
Change hashrate(double hashesPerSecond) {
    return [hashesPerSecond](Snapshot& s, int) { s.hashrate = hashesPerSecond; };
}
// Replaces the whole list: a 0 is a fan listed but stopped, a shorter list is a fan gone missing,
// and an empty list is a miner without fans.
Change fans(std::vector<double> rpm) {
    return [rpm](Snapshot& s, int) { s.fans = rpm; };
}
// `a` runs before `b`, so `b` wins where both touch a field. The case of a lone board sensor needs
// this: noTemperatures clears everything, then one board gets its 80 °C back.
Change both(Change a, Change b) {
    return [a, b](Snapshot& s, int second) {
        a(s, second);
        b(s, second);
    };
}
// The boards are cleared too, because one board sensor at its limit is enough to raise overheat.
const Change noTemperatures = [](Snapshot& s, int) {
    s.temperatureChip.reset();
    s.temperatureBoard.reset();
    for (auto& board : s.boards) {
        board.temperatureChip.reset();
        board.temperatureBoard.reset();
    }
};
// Without a stated figure the hashrate is judged against the device's own median.
const Change noExpected = [](Snapshot& s, int) { s.hashrateExpected.reset(); };
const Change fitted4 = [](Snapshot& s, int) { s.fansFitted = 4; };

poll::PollResult resultOf(const Step& step) {
    poll::PollResult result;
    result.id = "127.0.5.1:4028";
    result.at = t0 + std::chrono::seconds(step.second);
    // The change is applied after the healthy reading is built for this second, so it can override
    // the uptime as well.
    if (step.what == What::answer) {
        Snapshot snapshot = healthy(step.second);
        if (step.change) step.change(snapshot, step.second);
        result.snapshot = std::move(snapshot);
    } else if (step.what == What::unreadable) {
        // Both kinds of failure reach the tracker as an error in `snapshot`; the ReplyError code
        // inside is what tells an unreadable answer from silence.
        const Error invalid = Error::fromCode(make_error_code(miners::ReplyError::invalid), "");
        result.snapshot = fail(Error::wrap("%w: faltam campos", invalid));
    } else {
        // A tick would end up here as a time-out as well, so run() must not pass ticks to this
        // function.
        result.snapshot = fail(Error::fromCode(std::make_error_code(std::errc::timed_out), "tempo esgotado"));
    }
    return result;
}

// "+kind@second" for a start, "-kind@second" for an end.
std::vector<std::string> run(const Steps& steps, const Settings& settings) {
    // A new tracker for each run keeps uptimes, medians and open alerts from leaking between
    // cases. Until a first answer, silence counts from the t0 given here: with a limit of five
    // minutes and no answer, offline starts at 300 s.
    AlertTracker tracker(t0);
    std::vector<std::string> seen;
    for (const Step& step : steps) {
        const auto changes = step.what == What::tick ? tracker.tick(t0 + std::chrono::seconds(step.second), settings)
                                                     : tracker.observe(resultOf(step), settings);
        for (const AlertChange& change : changes) {
            // The second is taken from the change, not from the step, so a change stamped with the
            // wrong time fails the case too.
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(change.at - t0).count();
            seen.push_back((change.started ? "+" : "-") + std::string(alertKindName(change.kind)) + "@" +
                           std::to_string(second));
        }
    }
    return seen;
}

// Fractions are allowed: with 0.5 and a last answer at 25 s, the failed poll at 55 s is the one
// that raises offline.
Settings offlineAfter(double minutes) {
    Settings settings;
    settings.pollSeconds = 5;
    settings.offlineMinutes = minutes;
    return settings;
}

TEST(AlertRules, PollSequencesGiveStartsAndEnds) {
    struct Case {
        const char* name;
        Settings settings;
        Steps steps;
        std::vector<std::string> expected;
    };
    // Limits are inclusive: with this setting 92 °C raises nothing and 95 °C does.
    Settings chipAt95;
    chipAt95.overheatChipCelsius = 95;
    // The backup pool stays alive, which shows that a dead active pool is enough for poolDead.
    const Change deadActivePool = [](Snapshot& s, int) { s.pools[0].alive = false; };
    const Change failedOver = [](Snapshot& s, int) {
        s.pools[0].alive = false;
        s.pools[0].active = false;
        s.pools[1].active = true;
    };
    const Change allPoolsDead = [](Snapshot& s, int) {
        for (auto& pool : s.pools) pool.alive = pool.active = false;
    };
    const Change noPools = [](Snapshot& s, int) { s.pools.clear(); };
    // Meant for polls from 1800 s on, where the uptime starts again at 0. Hashrate is at half the
    // stated figure at once, but hashrateLow has to wait until the uptime reaches 900 s, at 2700
    // s.
    const Change restarted = [](Snapshot& s, int second) {
        s.uptimeSeconds = second - 1800;
        s.hashrate = 50e12;
    };

    // Apart from rebooted, which ends by time, an alert ends on the second reading in a row
    // without its condition. Overheat clear at 50 s but back at 60 s therefore ends at 80 s, after
    // 70 and 80. Failed polls neither count nor reset: clear at 40, failed at 50, clear at 60 ends
    // it at 60. In the median case the mean of fifteen minute values at 4020 s holds seven of 100
    // and eight of 60 TH/s, 78.7% of the median, while a minute earlier it was 81.3%.
    const Case cases[] = {
        {"a healthy hour raises nothing", {}, answers(0, 3600, 10), {}},
        {"overheat starts once and ends after two polls without it",
         {},
         join({answers(0, 20, 10), answer(30, chip(92)), answer(40, chip(95)), answer(50), answer(60, chip(90)),
               answers(70, 80, 10)}),
         {"+overheat@30", "-overheat@80"}},
        {"the limit comes from the settings", chipAt95, join({answers(0, 20, 10, chip(92)), answer(30, chip(95))}),
         {"+overheat@30"}},
        {"a board sensor alone at its limit",
         {},
         answer(10, both(noTemperatures, [](Snapshot& s, int) { s.boards[1].temperatureBoard = 80; })),
         {"+overheat@10"}},
        {"unknown temperatures never start an alert nor keep one going",
         {},
         join({answer(0, chip(95)), answers(10, 60, 10, noTemperatures)}),
         {"+overheat@0", "-overheat@20"}},
        {"failed polls neither end nor prolong other alerts",
         {},
         join({answer(0, chip(95)), failures(10, 30, 10), answer(40), failures(50, 50, 1), answer(60)}),
         {"+overheat@0", "-overheat@60"}},
        {"offline after the set minutes without an answer, once, ticks included",
         offlineAfter(5),
         join({failures(60, 240, 60), tick(299), tick(300), failures(360, 360, 1), tick(400), answer(420),
               failures(480, 480, 1), answer(540)}),
         {"+offline@300", "-offline@540"}},
        {"offline counts from the last answer, fractions of a minute allowed",
         offlineAfter(0.5),
         join({answer(0), failures(10, 20, 10), answer(25), failures(35, 55, 10), answer(65), tick(90), answer(100)}),
         {"+offline@55", "-offline@100"}},
        {"poolDead: the active pool dead, then none alive, then no pools listed",
         {},
         join({answers(0, 10, 10), answer(20, deadActivePool), answers(30, 40, 10, failedOver),
               answer(50, allPoolsDead), answers(60, 70, 10, noPools)}),
         {"+poolDead@20", "-poolDead@40", "+poolDead@50", "-poolDead@70"}},
        {"fanStopped: a listed fan at 0 RPM only while hashing",
         {},
         join({answer(0), answer(10, fans({6000, 0, 6000, 6000})),
               answer(20, both(fans({6000, 0, 6000, 6000}), hashrate(0))),
               answer(30, both(fans({6000, 0, 6000, 6000}), [](Snapshot& s, int) { s.hashrate.reset(); })),
               answer(40, both(fans({0, 0, 0, 0}), hashrate(0)))}),
         {"+fanStopped@10", "-fanStopped@30"}},
        {"fanStopped: fewer fans turning than the firmware says are fitted",
         {},
         join({answer(0, both(fitted4, fans({6000, 6000, 6000}))), answers(10, 20, 10, fitted4)}),
         {"+fanStopped@0", "-fanStopped@20"}},
        {"fanStopped: fewer fans turning than seen in the first ten minutes",
         {},
         join({answers(0, 590, 10), answers(600, 890, 10), answer(900, fans({6000, 6000, 6000}))}),
         {"+fanStopped@900"}},
        {"fans first turning after ten minutes do not count as fitted",
         {},
         join({answers(0, 590, 10, fans({6000, 6000, 6000})), answers(600, 650, 10), answer(700, fans({6000, 6000, 6000}))}),
         {}},
        {"no fans at all: an immersion-cooled miner", {}, answers(0, 900, 10, fans({})), {}},
        {"a miner that answers with replies that cannot be read is not offline",
         offlineAfter(1),
         join({answer(0), unreadable(10, 600, 10), tick(605)}),
         {}},
        {"an answer that cannot be read ends offline as a reading does",
         offlineAfter(1),
         join({answer(0), failures(10, 70, 10), unreadable(80, 90, 10)}),
         {"+offline@60", "-offline@90"}},
        {"other alerts hold while the replies cannot be read",
         offlineAfter(1),
         join({answer(0, chip(95)), unreadable(10, 300, 10), answer(310, chip(96))}),
         {"+overheat@0"}},
        {"hashrateLow against the stated figure once fifteen minutes of readings exist",
         {},
         answers(0, 1200, 60, hashrate(70e12)),
         {"+hashrateLow@900"}},
        {"hashrateLow waits fifteen minutes after the miner's start",
         {},
         join({answers(0, 1740, 60), answers(1800, 3000, 60, restarted)}),
         {"+rebooted@1800", "+hashrateLow@2700", "-rebooted@2700"}},
        {"a short dip is not a low fifteen-minute mean",
         {},
         join({answers(0, 1200, 60), answers(1260, 1320, 60, hashrate(0)), answers(1380, 1800, 60)}),
         {}},
        {"hashrateLow against the device's own median where no figure is stated",
         {},
         join({answers(0, 3540, 60, noExpected), answers(3600, 4140, 60, both(noExpected, hashrate(60e12))),
               answers(4200, 4800, 60, noExpected)}),
         {"+hashrateLow@4020", "-hashrateLow@4680"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole list is compared, so a repeated or extra change fails as surely as a missing
        // one. Changes of the same step come in the order of the alert kinds, hence hashrateLow
        // before rebooted at 2700 s.
        EXPECT_EQ(run(c.steps, c.settings), c.expected);
    }
}

// The miner up since `second` `start` (its uptime counted from there, plus a
// boot's five seconds).
Change upSince(int start) {
    // The value stays small long after the restart: upSince(500) polled at 610 s gives 115 s, far
    // below the 86460 s read at 60 s. That is how a restart during an outage is still noticed.
    return [start](Snapshot& s, int second) { s.uptimeSeconds = second - start + 5; };
}
// Ignores the poll's second, so repeated use gives a counter that stands still; only a decrease
// counts as a restart.
Change uptime(double seconds) {
    return [seconds](Snapshot& s, int) { s.uptimeSeconds = seconds; };
}
// Absent rather than zero, since a zero would be lower than the last known uptime and pass for a
// restart.
const Change noUptime = [](Snapshot& s, int) { s.uptimeSeconds.reset(); };

TEST(AlertRules, UptimeGoingBackwardsIsARestart) {
    struct Case {
        const char* name;
        Steps steps;
        std::vector<std::string> expected;
    };
    // The alert lasts 900 s from the latest restart: one at 70 s ends at 970, and another at 500 s
    // moves the end to 1400 without a second start. Only a reading can end it, so a restart at 20
    // s followed by failed polls ends at 1810 and not at 920. These cases also run into the
    // default five-minute offline limit: the last answer at 20 s makes the failed poll at 330 s
    // the first one past 320.
    const Case cases[] = {
        {"raised once, on the reading after the restart, and ended fifteen minutes later",
         join({answers(0, 60, 10), answers(70, 1200, 10, upSince(70))}),
         {"+rebooted@70", "-rebooted@970"}},
        {"restarting again while in progress is the same alert, kept fifteen minutes from the last",
         join({answers(0, 60, 10), answers(70, 490, 10, upSince(70)), answers(500, 1500, 10, upSince(500))}),
         {"+rebooted@70", "-rebooted@1400"}},
        {"the first reading of this run, however short its uptime, is no restart",
         answers(0, 1200, 10, upSince(0)), {}},
        {"an unknown uptime neither raises it nor is taken as zero",
         join({answer(0), answers(10, 30, 10, noUptime), answer(40), answers(50, 60, 10, noUptime)}), {}},
        {"a firmware repeating the same uptime has not restarted", answers(0, 600, 10, uptime(5000)), {}},
        {"an unknown uptime between does not hide the restart after it",
         join({answer(0), answers(10, 30, 10, noUptime), answer(40, upSince(40))}), {"+rebooted@40"}},
        {"a reset with the device offline between is seen when it answers again",
         join({answers(0, 60, 10), failures(70, 600, 10), answers(610, 620, 10, upSince(500))}),
         {"+offline@360", "+rebooted@610", "-offline@620"}},
        {"answers that cannot be read between do not forget the last uptime",
         join({answer(0), unreadable(10, 100, 10), answer(110, upSince(100))}), {"+rebooted@110"}},
        {"failed polls do not end it; the first reading after its time does",
         join({answers(0, 10, 10), answer(20, upSince(20)), failures(30, 1800, 60), answers(1810, 1820, 10, upSince(20))}),
         {"+rebooted@20", "+offline@330", "-rebooted@1810", "-offline@1820"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps, Settings{}), c.expected);
    }

    // The start carries the uptime it saw; the alert is in progress until it ends.
    AlertTracker tracker(t0);
    // The first reading raises nothing but leaves an uptime of 86400 s to compare with; the 42 s
    // of the next one is then a step backwards.
    tracker.observe(resultOf({0, What::answer, nullptr}), Settings{});
    const auto changes = tracker.observe(resultOf({10, What::answer, uptime(42)}), Settings{});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, AlertKind::rebooted);
    EXPECT_EQ(changes[0].reading, 42);
    ASSERT_EQ(tracker.active().size(), 1u);
    EXPECT_EQ(tracker.active()[0].since, t0 + 10s);

    // Read back after the agent's restart, it ends fifteen minutes after it began.
    AlertTracker restored(t0);
    // Begun ten minutes before t0, the alert has five minutes left and is due to end at 300 s.
    restored.restore(AlertKind::rebooted, t0 - 10min);
    // upSince(-540) gives 605 s here and 845 s at the next poll, a rising uptime, so no new
    // restart extends the alert.
    EXPECT_TRUE(restored.observe(resultOf({60, What::answer, upSince(-540)}), Settings{}).empty());
    const auto ended = restored.observe(resultOf({300, What::answer, upSince(-540)}), Settings{});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].started);
    // The end still carries the restored start, not the time at which this tracker was created.
    EXPECT_EQ(ended[0].since, t0 - 10min);
}

TEST(AlertRules, ChangesCarryTheirReadingAndActiveAlertsTheirStart) {
    AlertTracker tracker(t0);
    const Settings settings = offlineAfter(1);
    auto poll = [&](int second, Change change) { return tracker.observe(resultOf({second, What::answer, change}), settings); };

    // Chip and board are both at or above their limits, yet a single change comes out, because
    // overheat is one alert per device and not one per sensor.
    auto changes = poll(0, both(chip(92), [](Snapshot& s, int) { s.temperatureBoard = 85; }));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, AlertKind::overheat);
    EXPECT_EQ(changes[0].reading, 92);  // the hotter of the readings at their limits

    // The reading is the real silence of 90 s, not the one-minute limit that was crossed, and the
    // start is stamped with the tick's time and not with 60 s.
    changes = tracker.tick(t0 + 90s, settings);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, AlertKind::offline);
    EXPECT_EQ(changes[0].reading, 1.5);  // minutes without an answer

    // The list follows the order of the kinds, not of the starts: offline comes first although
    // overheat began 90 s earlier.
    const auto active = tracker.active();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].kind, AlertKind::offline);
    EXPECT_EQ(active[0].since, t0 + 90s);
    EXPECT_EQ(active[1].kind, AlertKind::overheat);
    EXPECT_EQ(active[1].since, t0);

    // This first healthy answer ends nothing, so its result is dropped; the second one, at 110 s,
    // ends both alerts together.
    poll(100, nullptr);
    changes = poll(110, nullptr);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, AlertKind::offline);
    EXPECT_FALSE(changes[0].started);
    EXPECT_EQ(changes[0].since, t0 + 90s);
    EXPECT_EQ(changes[0].at, t0 + 110s);
    EXPECT_EQ(changes[1].kind, AlertKind::overheat);
    EXPECT_TRUE(tracker.active().empty());

    AlertTracker low(t0);
    std::vector<AlertChange> last;
    // `last` keeps only what the final poll returned, so one change in it proves that the start
    // falls exactly on 900 s. An earlier start would leave the list empty.
    for (int s = 0; s <= 900; s += 60) last = low.observe(resultOf({s, What::answer, hashrate(70e12)}), settings);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].kind, AlertKind::hashrateLow);
    EXPECT_NEAR(*last[0].reading, 70, 1e-3);  // percent of the expected hashrate
}

// What an agent restarted at t0 goes on with: alerts in progress and the
// hashrate of the minutes before, read back from the history.
TEST(AlertRules, WhatIsReadBackGoesOnWithoutANewStart) {
    const Settings settings = offlineAfter(1);
    // Writes changes in the same form as run(), which cannot be used here because it creates its
    // own tracker with nothing restored.
    const auto seen = [](const std::vector<AlertChange>& changes) {
        std::vector<std::string> out;
        for (const AlertChange& c : changes) {
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(c.at - t0).count();
            out.push_back((c.started ? "+" : "-") + std::string(alertKindName(c.kind)) + "@" + std::to_string(second));
        }
        return out;
    };
    // Restored in the opposite order to the one active() lists them in, so index 1 below is
    // overheat, with its start an hour before t0.
    AlertTracker tracker(t0);
    tracker.restore(AlertKind::overheat, t0 - 1h);
    tracker.restore(AlertKind::offline, t0 - 10min);
    ASSERT_EQ(tracker.active().size(), 2u);
    EXPECT_EQ(tracker.active()[1].since, t0 - 1h);
    // Still silent, then still hot: nothing starts again.
    EXPECT_TRUE(tracker.tick(t0 + 5min, settings).empty());
    // This answer counts as the first of the two that end offline, while its 95 °C keeps overheat
    // going.
    EXPECT_TRUE(tracker.observe(resultOf({310, What::answer, chip(95)}), settings).empty());
    std::vector<std::string> all;
    // At 320 s offline has its second answer and ends; overheat has only its first cool reading
    // there and needs the one at 330 s.
    for (const int second : {320, 330}) {
        for (const auto& change : seen(tracker.observe(resultOf({second, What::answer, nullptr}), settings))) {
            all.push_back(change);
        }
    }
    EXPECT_EQ(all, (std::vector<std::string>{"-offline@320", "-overheat@330"}));
}

TEST(AlertRules, TheHashrateOfEarlierMinutesCountsAfterARestart) {
    struct Case {
        const char* name;
        bool stated;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Fifteen minutes of this run would be needed without the minutes before.
        {"against the stated figure", true, {"+hashrateLow@300"}},
        // Without them the day's median would be learned from the low minutes.
        {"against the day's median", false, {"+hashrateLow@300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlertTracker tracker(t0);
        std::vector<std::pair<WallClock::time_point, double>> before;
        // Two hours of minute values at 100 TH/s, oldest first, ending one minute before t0.
        for (int minute = 120; minute >= 1; --minute) before.emplace_back(t0 - std::chrono::minutes(minute), 100e12);
        tracker.restoreHashrate(before, c.stated, 1);
        std::vector<std::string> seen;
        // With the restored minutes in the window, the fifteen-minute mean at 240 s is five values
        // of 45 and ten of 100, or 81.7 TH/s. At 300 s it is six and nine, or 78 TH/s, and the
        // alert starts.
        for (int second = 0; second <= 1200; second += 60) {
            // With no stated figure, the reference can only be the median of the restored minutes.
            // It stays at 100 TH/s because at most 21 low minutes join the 120 before them.
            const Change low = c.stated ? hashrate(45e12) : both(noExpected, hashrate(45e12));
            for (const AlertChange& change : tracker.observe(resultOf({second, What::answer, low}), Settings{})) {
                seen.push_back((change.started ? "+" : "-") + std::string(alertKindName(change.kind)) + "@" +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(change.at - t0).count()));
            }
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// 5,000 trackers of 512 bytes take about 2.5 MB. sizeof does not see heap memory, so this bounds
// only what is held inline: a day of minute values as doubles, 1440 × 8 = 11520 bytes, would break
// it if moved into the object.
TEST(AlertRules, ATrackerStaysSmallUntilItNeedsTheDaysMedian) {
    // 5,000 devices must not cost the agent more than a few megabytes.
    EXPECT_LE(sizeof(AlertTracker), 512u);
}

}  // namespace
}  // namespace corvane::monitor::rules
