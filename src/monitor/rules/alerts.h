// rules/: what the user is warned about. The kinds of alert and their texts
// (alert_kinds.h, the one table), the rules of one device (here), the
// hashrate window they judge by, the user's settings with their ranges
// (settings.h) and the pt-BR figures they are told in (display_texts.h).
// Pure state machines fed by fleet/; no threads, files or sockets.
//
// The alert rules of one device: fed with each of its poll results (and a
// periodic tick, since a dead miner may take long to time out), they say
// when an alert starts and when it ends.
//
// An alert starts once, on the first poll result that shows its condition,
// and ends when two successful polls in a row no longer show it. A failed
// poll neither starts nor ends any alert but `offline`; an unknown reading
// (null) never starts one and does not keep one going. A miner that answers
// with replies that cannot be read is not offline (it answered, and ends an
// `offline` like a reading does); its other alerts hold as they were, since
// nothing shows the condition is gone.
//
// `rebooted` is an event, not a condition: it starts on a reading whose
// uptime is below the last known one (however long the device was offline
// between them; never on the first reading of this run, nor on an unknown
// uptime), and ends by itself with the first reading kRebootedShown after
// the last restart seen, so a miner that keeps restarting has one alert.
//
// Not thread-safe: one tracker is fed from one thread (the poller's).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/rules/alert_kinds.h"
#include "monitor/rules/hashrate_window.h"
#include "monitor/poll/poller.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::rules {

using WallClock = std::chrono::system_clock;

struct AlertChange {
    AlertKind kind = AlertKind::offline;
    bool started = true;             // false: the alert ended
    WallClock::time_point since;     // when the alert started
    WallClock::time_point at;        // when this change happened (`since` for a start)
    // For a start, the reading behind it: minutes without an answer
    // (offline), the hotter reading's °C (overheat), percent of the
    // reference hashrate (hashrateLow), seconds of uptime since the restart
    // (rebooted); nothing for the other kinds.
    std::optional<double> reading;
};

struct ActiveAlert {
    AlertKind kind = AlertKind::offline;
    WallClock::time_point since;
};

class AlertTracker {
public:
    // `watchedSince`: when the agent began watching the device; a device
    // that never answers goes offline offlineMinutes after it.
    explicit AlertTracker(WallClock::time_point watchedSince);

    // One poll result of the device (its `at` and snapshot or failure).
    // `expectedHashrate`: the hashrateLow rule's reference as the fleet
    // resolves it (the firmware's stated figure, else the one the user set
    // on the device); none: the snapshot's stated figure, if any.
    // Returns the starts and ends it caused, in the order of AlertKind.
    std::vector<AlertChange> observe(const poll::PollResult& result, const Settings& settings,
                                     std::optional<double> expectedHashrate = std::nullopt);

    // Checks the offline rule at `now` between poll results: may start
    // `offline`, never ends an alert.
    std::vector<AlertChange> tick(WallClock::time_point now, const Settings& settings);

    // The alerts in progress, in the order of AlertKind.
    std::vector<ActiveAlert> active() const;

    // An alert that was in progress when the agent last stopped (read back
    // from the history): it goes on from `since`, with no new start.
    void restore(AlertKind kind, WallClock::time_point since);
    // The device's hashrate of earlier minutes (minute start, mean H/s), read
    // back from the history so that a restart neither empties the window nor
    // the day's median (kept where the firmware states no expected figure:
    // `stated` false). Each minute weighs as `pollsPerMinute` readings.
    void restoreHashrate(const std::vector<std::pair<WallClock::time_point, double>>& minutes, bool stated,
                         std::uint16_t pollsPerMinute);

    // How long the first fans seen are counted to learn how many are fitted
    // when the firmware does not say.
    static constexpr std::chrono::minutes kFanLearning{10};
    // No hashrateLow this long after the miner's start or the first reading.
    static constexpr std::chrono::minutes kHashrateGrace{15};
    // How long a `rebooted` alert stays in progress after a restart: as long
    // as the hashrate rule's grace, which the restart also began.
    static constexpr std::chrono::minutes kRebootedShown{15};

private:
    struct State {
        bool active = false;
        std::uint8_t absentPolls = 0;  // successful polls in a row without the condition
        WallClock::time_point since;
    };

    // Applies one verdict on a kind; appends a change to `out` if any.
    void verdict(AlertKind kind, bool present, WallClock::time_point at, std::optional<double> reading,
                 std::vector<AlertChange>& out);
    // Starts `offline`, or keeps it going, when no answer came for offlineMinutes.
    void checkOffline(WallClock::time_point now, const Settings& settings, std::vector<AlertChange>& out);
    bool fansStopped(const miners::Snapshot& snapshot, WallClock::time_point at);
    // Starts or ends `rebooted` by the reading's uptime.
    void checkRestart(const miners::Snapshot& snapshot, WallClock::time_point at, std::vector<AlertChange>& out);
    std::optional<double> hashrateShare(const miners::Snapshot& snapshot, WallClock::time_point at,
                                        std::optional<double> expectedHashrate);

    std::array<State, kAlertKindCount> states_{};
    WallClock::time_point lastAnswer_;  // last successful poll, or when watching began
    std::optional<WallClock::time_point> firstAnswer_;
    std::uint8_t fansSeenTurning_ = 0;  // most fans turning at once while learning
    HashrateWindow hashrate_;
    std::optional<double> lastUptime_;  // the last known uptime, kept across failed polls
    WallClock::time_point lastRestart_;  // when the last restart was seen
};

}  // namespace corvane::monitor::rules
