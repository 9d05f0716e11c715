// The state of every listed miner, as the polls leave it: written by the
// poller's thread, read by the HTTP server's. A device is online while its
// last successful poll is at most two intervals old and the last two polls
// did not both fail. Otherwise it is unreadable while it still answers by
// the same rule (its replies cannot be used), and offline when it does not
// (no connection, refused, timed out, closed without a reply). A device
// that is not online keeps its last readings and says since when and why.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/fleet/device_list.h"
#include "monitor/poll/poller.h"
#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::fleet {

// A condition of a device that needs the user's attention.
struct Alert {
    std::string kind;  // stable name, e.g. "fanStopped"
    std::string text;  // for the user, in Portuguese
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
    std::optional<miners::Snapshot> snapshot;           // the last readings, kept while offline
    std::vector<Alert> alerts;
    int consecutiveFailures = 0;
    // Changes with every change of the above but the presence (online,
    // offlineSince), which moves with the time alone.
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

class Fleet {
public:
    explicit Fleet(std::chrono::milliseconds interval = kDefaultPollInterval);

    // The devices to track, keyed by id: a device still listed keeps its
    // state (with its new name and group), a new one starts unseen.
    void setDevices(const std::vector<Device>& devices);
    void setInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds interval() const;

    // Takes one poll's outcome. A result for a device no longer listed is
    // dropped. Observers are called afterwards, outside the fleet's lock.
    void record(const poll::PollResult& result);

    // Every device as it stands at `now`, ordered by address then port.
    std::vector<DeviceState> devices(WallClock::time_point now) const;

    // The little of each device that a pass over the whole farm every
    // second needs, in the same order, without a copy of its readings.
    struct Brief {
        std::string id;
        std::string name;
        DeviceCondition condition = DeviceCondition::offline;
        bool online = false;
        std::optional<WallClock::time_point> offlineSince;
        std::optional<double> hashrate;  // of the last readings, while online
        std::size_t alerts = 0;
        std::uint64_t version = 0;  // DeviceState::version
    };
    std::vector<Brief> briefs(WallClock::time_point now) const;
    std::optional<DeviceState> device(const std::string& id, WallClock::time_point now) const;

    // Called on the poller's thread with every recorded result and the
    // device's state right after it (history, alerts and metrics hook in
    // here). Add observers before the poller starts.
    using Observer = std::function<void(const poll::PollResult&, const DeviceState&)>;
    void addObserver(Observer observer);

    // Replaces the alerts in progress of a listed device (the alert rules
    // run outside the fleet); an id no longer listed is ignored.
    void setAlerts(const std::string& id, std::vector<Alert> alerts);

private:
    struct Tracked {
        Device config;
        PollHistory history;   // readable polls count as successes
        PollHistory answers;   // every poll the miner answered counts as a success
        std::optional<WallClock::time_point> readableSince;  // first success after it was not online
        std::optional<WallClock::time_point> answeringSince; // first answer after it was offline
        std::optional<std::string> error;
        miners::Family family = miners::Family::unknown;
        std::optional<miners::Snapshot> snapshot;
        std::vector<Alert> alerts;
        std::uint64_t version = 0;
    };
    DeviceState stateOf(const Tracked& tracked, WallClock::time_point now) const;
    struct Condition {
        DeviceCondition condition = DeviceCondition::offline;
        std::optional<WallClock::time_point> since;
        std::optional<WallClock::time_point> offlineSince;
    };
    Condition conditionOf(const Tracked& tracked, WallClock::time_point now) const;

    mutable std::mutex mutex_;
    std::chrono::milliseconds interval_;
    std::map<std::string, Tracked> devices_;
    std::uint64_t changes_ = 0;  // the last version given
    // devices_ in the list's order, sorted once per change of the list:
    // devices() runs every second and on every request of the list.
    std::vector<const std::pair<const std::string, Tracked>*> ordered_;
    std::vector<Observer> observers_;
};

}  // namespace corvane::monitor::fleet
