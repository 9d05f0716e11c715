// The fleet: every listed miner's state as the polls leave it, and its
// alerts, which the rules (rules/) decide where each poll is recorded, so
// that a device's readings and alerts change together. This folder also
// keeps the device list in state.json (device_list.h) and the control that
// hands each change of it to the fleet and the poller (fleet_control.h).
// Written by the poller's thread, ticked by the main thread, read by the
// HTTP server's; history, notifications and metrics observe its events.
//
// A device is online while its
// last successful poll is at most two intervals old and the last two polls
// did not both fail. Otherwise it is unreadable while it still answers by
// the same rule (its replies cannot be used), and offline when it does not
// (no connection, refused, timed out, closed without a reply). A device
// that is not online keeps its last readings and says since when and why.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/fleet/device_list.h"
#include "monitor/rules/alerts.h"
#include "monitor/rules/settings.h"
#include "monitor/poll/poller.h"
#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::fleet {

// An alert in progress on a device.
struct Alert {
    rules::AlertKind kind = rules::AlertKind::offline;
    WallClock::time_point since;
};

enum class DeviceCondition : std::uint8_t { online, offline, unreadable };
// "online", "offline", "unreadable".
std::string_view conditionName(DeviceCondition condition);

struct DeviceState {
    Device config;
    DeviceCondition condition = DeviceCondition::offline;
    bool online = false;  // condition == online
    std::optional<WallClock::time_point> conditionSince;  // when the condition began, if known
    std::optional<WallClock::time_point> lastSeen;      // end of the last successful poll
    // While offline, when it went offline; never before lastSeen.
    std::optional<WallClock::time_point> offlineSince;
    std::optional<std::string> error;                   // the last poll's failure, until a poll succeeds
    miners::Family family = miners::Family::unknown;
    // The last readings, kept while offline: the poll's own, shared by every
    // reader and never changed.
    std::shared_ptr<const miners::Snapshot> snapshot;
    std::vector<Alert> alerts;
    int consecutiveFailures = 0;
    // The fleet's version (Fleet::version) at the device's last change of
    // what the list shows of it (see Fleet).
    std::uint64_t version = 0;
};

// What one device's poll history says at `now`, for `interval`: whether it
// is online and, if not, since when it is offline (none before its first
// poll ended). A device never seen goes offline with its first failure.
struct Presence {
    bool online = false;
    std::optional<WallClock::time_point> offlineSince;
};
struct PollHistory {
    std::optional<WallClock::time_point> lastSeen;
    int consecutiveFailures = 0;
    std::optional<WallClock::time_point> firstFailure;   // of the current run of failures
    std::optional<WallClock::time_point> secondFailure;  // of the current run of failures
};
Presence presenceAt(const PollHistory& history, std::chrono::milliseconds interval, WallClock::time_point now);

// What changed for one device, in the order it changed: a poll recorded,
// the offline rule between polls, or its removal from the list; with the
// alerts that started or ended with it.
struct FleetEvent {
    std::string id;
    std::string name;
    WallClock::time_point at;
    // Set for a poll: its readings (null when it failed) or its failure,
    // and how long it took.
    bool polled = false;
    std::shared_ptr<const miners::Snapshot> readings;
    std::optional<Error> failure;
    std::chrono::microseconds took{0};
    std::vector<rules::AlertChange> alerts;
    // With readings: the power the device draws (energy.h's powerOf), none
    // when neither the firmware nor the user tells it.
    std::optional<double> powerWatts = std::nullopt;
};

// An alert that was in progress when the agent last stopped.
struct OpenAlert {
    std::string id;
    rules::AlertKind kind = rules::AlertKind::offline;
    WallClock::time_point since;
};

// The fleet keeps a version number that goes up with every change of what
// the device list shows, so that a client can ask for only what changed
// since the version it holds. A device changes when it is added, renamed or
// regrouped; when its readings differ from the last ones (compared by
// value: a poll that reads the same values changes nothing), its family or
// its failure's text changes; when an alert starts or ends; and when its
// condition (online, offline, unreadable) or the time that condition began
// changes, which may happen with the time alone and is filed by whichever
// of tick() and changesSince() sees it first. Neither lastSeen moving on
// nor a count of failures is a change on its own: the list shows an online
// device's lastSeen as of its last change. Removals are remembered, the
// last kMaxRemembered of them.
//
// Versions grow with the wall clock's microseconds (each at least one above
// the last), so that a version from an earlier run of the agent is below
// every version of this one.
class Fleet {
public:
    static constexpr std::size_t kMaxRemembered = 4096;

    explicit Fleet(std::chrono::milliseconds interval = kDefaultPollInterval, rules::Settings settings = {});

    // The devices to track, keyed by id: a device still listed keeps its
    // state (with its new name, group and nominal figures), a new one starts unseen, and the
    // alerts of one no longer listed end now.
    void setDevices(const std::vector<Device>& devices);
    void setInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds interval() const;

    // The alert rules' settings.
    void setSettings(const rules::Settings& settings);
    rules::Settings settings() const;

    // Asks for a device's minute hashrates of the last day (or quarter
    // hour, where the firmware states its expected rate: `stated`), before
    // `at`'s minute, so that a restart does not begin the hashrate rule
    // afresh: once, at the device's first readings, without waiting for
    // them (a restart of thousands of devices would hold up the polls). The
    // answer comes through restoreHashrate(). Until it does the rule judges
    // by this run's readings, which give no hashrateLow before they span a
    // quarter hour. Set before polls are recorded.
    using PastHashrate = std::function<void(const std::string& id, bool stated, WallClock::time_point at)>;
    void setPastHashrate(PastHashrate ask);
    using PastMinutes = std::vector<std::pair<WallClock::time_point, double>>;
    // The answer to a PastHashrate request, from any thread; once per
    // request, dropped for a device no longer listed or not asked for.
    void restoreHashrate(const std::string& id, bool stated, const PastMinutes& minutes);

    // Goes on from where the agent's last run stopped: the alerts in
    // progress of listed devices go on (no new start), those of devices no
    // longer listed end at `now`. Call once, after the list and before polls.
    void restoreAlerts(const std::vector<OpenAlert>& open, WallClock::time_point now);

    // Takes one poll's outcome and runs the alert rules on it, so that the
    // readings and the alerts change together. A result for a device no
    // longer listed is dropped.
    void record(poll::PollResult result);

    // The offline rule between polls (a dead miner may take long to time
    // out), at least once a second.
    void tick(WallClock::time_point now);

    // Every device as it stands at `now`, ordered by address then port.
    std::vector<DeviceState> devices(WallClock::time_point now) const;

    // The little of each device that a pass over the whole farm every
    // second needs, in the same order, without its readings.
    struct Brief {
        std::string id;
        std::string name;
        DeviceCondition condition = DeviceCondition::offline;
        bool online = false;
        std::optional<WallClock::time_point> offlineSince;
        std::optional<double> hashrate;  // of the last readings, while online
        std::optional<double> powerWatts;  // energy.h's powerOf, while online
        std::size_t alerts = 0;
        std::uint64_t version = 0;  // DeviceState::version
    };
    std::vector<Brief> briefs(WallClock::time_point now) const;
    std::optional<DeviceState> device(const std::string& id, WallClock::time_point now) const;

    // The current version, after filing the changes of condition that the
    // time alone made up to `now`.
    std::uint64_t version(WallClock::time_point now) const;

    // What changed after version `since`, as it stands at `now`: the
    // devices whose version is above it, in the list's order, and the ids
    // taken off the list since then and not listed again. Every device
    // (`full`) when `since` is not a version of this run, is ahead of the
    // current one, or is older than the removals remembered.
    struct Changes {
        std::uint64_t version = 0;
        bool full = false;
        std::vector<DeviceState> devices;
        std::vector<std::string> removed;
    };
    Changes changesSince(std::uint64_t since, WallClock::time_point now) const;

    // Called with every event, one at a time and in order, outside the
    // fleet's lock (history, notifications and metrics hook in here). Add
    // observers before the poller starts.
    using Observer = std::function<void(const FleetEvent&)>;
    void addObserver(Observer observer);

private:
    struct Condition {
        DeviceCondition condition = DeviceCondition::offline;
        std::optional<WallClock::time_point> since;
        std::optional<WallClock::time_point> offlineSince;
        bool operator==(const Condition&) const = default;
    };
    struct Tracked {
        Device config;
        PollHistory history;   // readable polls count as successes
        PollHistory answers;   // every poll the miner answered counts as a success
        std::optional<WallClock::time_point> readableSince;  // first success after it was not online
        std::optional<WallClock::time_point> answeringSince; // first answer after it was offline
        std::optional<std::string> error;
        miners::Family family = miners::Family::unknown;
        std::shared_ptr<const miners::Snapshot> snapshot;
        std::optional<rules::AlertTracker> rules;  // from the first poll, tick or restore
        bool hashrateAsked = false;                // its past hashrate asked for
        bool hashrateRestored = false;             // and handed to the rules
        std::vector<Alert> alerts;                 // rules->active(), as last changed
        // The condition as last filed, and the version of the last change.
        // A device never polled is offline since an unknown time.
        mutable Condition shown;
        mutable std::uint64_t version = 0;
    };
    DeviceState stateOf(const Tracked& tracked, WallClock::time_point now) const;
    Condition conditionOf(const Tracked& tracked, WallClock::time_point now) const;
    rules::AlertTracker& rulesOf(Tracked& tracked, WallClock::time_point now);
    // The device's alerts as its rules now hold them.
    void publishLocked(Tracked& tracked);
    // A new version; given to `tracked`'s change by the second.
    std::uint64_t nextVersionLocked() const;
    void changedLocked(const Tracked& tracked) const;
    // Files the device's condition at `now` as a change if it is not the one
    // last filed; every device's for the second.
    void settleLocked(const Tracked& tracked, WallClock::time_point now) const;
    void settleAllLocked(WallClock::time_point now) const;
    void order();
    void deliver(const std::vector<FleetEvent>& events);

    // Held while a change is made and its events delivered, so that
    // observers see one event at a time, in the order of the changes;
    // taken before mutex_.
    std::mutex changing_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds interval_;
    rules::Settings settings_;
    PastHashrate pastHashrate_;
    // Looked up on every poll: hashed, so that a farm of thousands costs no
    // chain of string comparisons (and cache misses) per reading.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    using Devices = std::unordered_map<std::string, Tracked, IdHash, std::equal_to<>>;
    Devices devices_;
    // The first version of this run (given to nothing) and the last given.
    std::uint64_t first_ = 0;
    mutable std::uint64_t changes_ = 0;
    // Devices taken off the list, with the version of their removal, oldest
    // first; `forgotten_` is that of the last one dropped from it.
    std::deque<std::pair<std::uint64_t, std::string>> removed_;
    std::uint64_t forgotten_ = 0;
    // devices_ in the list's order, sorted once per change of the list:
    // devices() runs every second and on every request of the list.
    std::vector<Devices::value_type*> ordered_;
    std::vector<Observer> observers_;
};

}  // namespace corvane::monitor::fleet
