/*
 * Keeps the live state of the listed miners: the list, poll results and passing time come in
 * through setDevices(), record() and tick(), and come out as alerts, a condition per device and
 * version numbers that let a reader fetch only what changed. Those methods and restoreAlerts()
 * hold changing_ to the end, so observers get events in the order of the changes; mutex_ guards
 * the data and is released before an observer runs. A device can also change condition just by
 * going unheard, so version() and changesSince() work conditions out afresh before answering.
 */
#include "monitor/fleet/fleet.h"

#include <algorithm>

#include "monitor/fleet/energy.h"

namespace corvane::monitor::fleet {

// One failed poll is forgiven; two in a row, or silence for more than two intervals, mean offline.
// With a 10 s interval and a last success at 100 s, the device is online at 120 s and offline at
// 121 s, since 120 s; failures at 110 s and 118 s make it offline since 118 s instead. A device
// never polled is offline with no start time.
Presence presenceAt(const PollHistory& history, std::chrono::milliseconds interval, WallClock::time_point now) {
    const auto stale = history.lastSeen ? std::optional(*history.lastSeen + 2 * interval) : std::nullopt;
    if (history.lastSeen && history.consecutiveFailures < 2 && now <= *stale) return {true, std::nullopt};
    // Offline from the first moment one of the rules held.
    std::optional<WallClock::time_point> since;
    // Keeps the smaller of the times offered, so the order of the checks below does not matter.
    const auto earliest = [&since](WallClock::time_point t) { since = since ? std::min(*since, t) : t; };
    if (stale && now > *stale) earliest(*stale);
    if (history.consecutiveFailures >= 2 && history.secondFailure) earliest(*history.secondFailure);
    if (!history.lastSeen && history.firstFailure) earliest(*history.firstFailure);
    return {false, since};
}

std::string_view conditionName(DeviceCondition condition) {
    switch (condition) {
        case DeviceCondition::online: return "online";
        case DeviceCondition::offline: return "offline";
        case DeviceCondition::unreadable: return "unreadable";
    }
    return "offline";
}

namespace {

// Ends the run of failures. Callers must ask restarts() first, as the count and lastSeen it looks
// at are overwritten here.
void succeeded(PollHistory& history, WallClock::time_point at) {
    history.lastSeen = at;
    history.consecutiveFailures = 0;
    history.firstFailure.reset();
    history.secondFailure.reset();
}

// Only the first two failures of a run are stamped, so the start of an outage stays put however
// many more follow.
void failed(PollHistory& history, WallClock::time_point at) {
    ++history.consecutiveFailures;
    if (history.consecutiveFailures == 1) history.firstFailure = at;
    if (history.consecutiveFailures == 2) history.secondFailure = at;
}

// A success that ends a run which took the device out of that state (or
// its first): the state begins again here.
bool restarts(const PollHistory& history) { return !history.lastSeen || history.consecutiveFailures >= 2; }

// Microseconds since the epoch, held to at least 1, so that version 0 lies below whatever a fleet
// hands out and a caller holding it gets the full list.
std::uint64_t clockVersion() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(micros.count(), 1));
}

// Compares the readings themselves, not the pointers; a missing snapshot equals only another
// missing one.
bool sameReadings(const std::shared_ptr<const miners::Snapshot>& a, const std::shared_ptr<const miners::Snapshot>& b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

}  // namespace

// changes_ starts from first_, so first_ has to be initialised before it. changesSince() answers a
// version below first_ with the full list, as it cannot come from this object.
Fleet::Fleet(std::chrono::milliseconds interval, rules::Settings settings)
    : interval_(interval), settings_(settings), first_(clockVersion()), changes_(first_) {}

// Strictly rising even when the clock stands still or steps back: after 1000, a clock at 990 gives
// 1001 and a clock at 5000 gives 5000. changesSince() relies on this to find what is newer.
std::uint64_t Fleet::nextVersionLocked() const {
    changes_ = std::max(changes_ + 1, clockVersion());
    return changes_;
}

void Fleet::changedLocked(const Tracked& tracked) const { tracked.version = nextVersionLocked(); }

// Raises the version only when the condition differs from the one last shown. It runs from const
// readers too, because a deadline can pass without a poll.
void Fleet::settleLocked(const Tracked& tracked, WallClock::time_point now) const {
    const Condition condition = conditionOf(tracked, now);
    if (condition == tracked.shown) return;
    tracked.shown = condition;
    changedLocked(tracked);
}

void Fleet::settleAllLocked(WallClock::time_point now) const {
    for (const auto& entry : devices_) settleLocked(entry.second, now);
}

void Fleet::setDevices(const std::vector<Device>& devices) {
    std::lock_guard changing(changing_);
    std::vector<FleetEvent> events;
    {
        std::lock_guard lock(mutex_);
        Devices next;
        next.reserve(devices.size());
        for (const Device& device : devices) {
            const std::string id = device.id();
            auto old = devices_.find(id);
            const bool known = old != devices_.end();
            // A device that stays listed is moved over with its history, alerts and version, so
            // what is left in devices_ after the loop are those taken off. Ids must be unique, as
            // readDeviceList() leaves them: a repeat would count as new and replace the entry
            // holding the history.
            Tracked tracked = known ? std::move(old->second) : Tracked{};
            if (known) devices_.erase(old);
            // Only what the user can set is compared, since the same id means the same device. An
            // unchanged entry keeps its version and is not sent again to readers that are up to
            // date.
            const bool relabelled = tracked.config.name != device.name || tracked.config.group != device.group ||
                                    tracked.config.powerWatts != device.powerWatts ||
                                    tracked.config.expectedHashrate != device.expectedHashrate;
            tracked.config = device;
            if (!known || relabelled) changedLocked(tracked);
            next.insert_or_assign(id, std::move(tracked));
        }
        // Taken off the list: its alerts end now, or the log would show
        // them going on for ever.
        const WallClock::time_point now = WallClock::now();
        std::vector<Devices::value_type*> leaving;
        for (auto& entry : devices_) leaving.push_back(&entry);
        // Sorted by id, so that removal versions and events do not depend on the table's own
        // order.
        std::sort(leaving.begin(), leaving.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : leaving) {
            const auto& [id, gone] = *entry;
            removed_.emplace_back(nextVersionLocked(), id);
            // The oldest removals are dropped beyond the limit, and forgotten_ remembers the last
            // one dropped. If that was version 42, a reader at 41 has missed it and must get the
            // full list, while a reader at 42 already knows.
            if (removed_.size() > kMaxRemembered) {
                forgotten_ = removed_.front().first;
                removed_.pop_front();
            }
            if (gone.alerts.empty()) continue;
            FleetEvent& event = events.emplace_back(FleetEvent{id, gone.config.name, now});
            for (const Alert& alert : gone.alerts) event.alerts.push_back({alert.kind, false, alert.since, now, {}});
        }
        devices_ = std::move(next);
        // ordered_ still points at entries of the replaced table, so it must be rebuilt before
        // mutex_ is released.
        order();
    }
    deliver(events);
}

void Fleet::order() {
    // Sorted by index: the keys stay in place, which keeps a list of
    // thousands quick to take in.
    std::vector<EndpointOrder> keys;
    keys.reserve(devices_.size());
    ordered_.clear();
    ordered_.reserve(devices_.size());
    for (auto& entry : devices_) {
        keys.push_back(orderKey(entry.second.config.endpoint));
        ordered_.push_back(&entry);
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // The pointers are set aside and put back by sorted index: for keys c, a, b the index order is
    // 1, 2, 0, which gives a, b, c. clear() is needed because a moved-from vector has unspecified
    // contents.
    std::vector<Devices::value_type*> byMap = std::move(ordered_);
    ordered_.clear();
    ordered_.reserve(byMap.size());
    for (const std::size_t i : order) ordered_.push_back(byMap[i]);
}

// Takes effect the next time the rules run. The interval used for presence is not touched; it has
// its own setInterval().
void Fleet::setSettings(const rules::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

rules::Settings Fleet::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Fleet::setPastHashrate(PastHashrate ask) {
    std::lock_guard lock(mutex_);
    pastHashrate_ = std::move(ask);
}

// Takes the answer to the question record() asked through pastHashrate_, once per device. A device
// without a tracker, or one already restored, is left alone.
void Fleet::restoreHashrate(const std::string& id, bool stated, const PastMinutes& minutes) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    // Listed again since it was asked for: a new device, not asked yet.
    if (it == devices_.end() || !it->second.hashrateAsked || it->second.hashrateRestored || !it->second.rules) return;
    it->second.hashrateRestored = true;
    // Polls per minute, from an interval of at least 1 s: 10 s gives 6, 7 s gives 8 after the cut
    // to a whole number, and an hour is raised from a fraction to 1.
    const double perMinute = 60 / std::max(settings_.pollSeconds, 1.0);
    it->second.rules->restoreHashrate(minutes, stated, static_cast<std::uint16_t>(std::clamp(perMinute, 1.0, 3600.0)));
}

// The tracker is made on first use, with the time of that use as its start.
rules::AlertTracker& Fleet::rulesOf(Tracked& tracked, WallClock::time_point now) {
    if (!tracked.rules) tracked.rules.emplace(now);
    return *tracked.rules;
}

// Copies the active alerts to where stateOf(), briefs() and setDevices() read them, and raises the
// version. The tracker must exist, so callers go through rulesOf() first.
void Fleet::publishLocked(Tracked& tracked) {
    tracked.alerts.clear();
    for (const rules::ActiveAlert& active : tracked.rules->active()) tracked.alerts.push_back({active.kind, active.since});
    changedLocked(tracked);
}

void Fleet::deliver(const std::vector<FleetEvent>& events) {
    for (const FleetEvent& event : events) {
        for (const Observer& observer : observers_) observer(event);
    }
}

// Alerts of listed devices go on with their original start and send no event. One whose device is
// no longer listed is reported as ended now, with an empty name, as none is known here.
void Fleet::restoreAlerts(const std::vector<OpenAlert>& open, WallClock::time_point now) {
    std::lock_guard changing(changing_);
    std::vector<FleetEvent> events;
    {
        std::lock_guard lock(mutex_);
        for (const OpenAlert& alert : open) {
            const auto it = devices_.find(alert.id);
            if (it == devices_.end()) {
                FleetEvent& event = events.emplace_back(FleetEvent{alert.id, "", now});
                event.alerts.push_back({alert.kind, false, alert.since, now, {}});
                continue;
            }
            rulesOf(it->second, now).restore(alert.kind, alert.since);
            publishLocked(it->second);
        }
    }
    deliver(events);
}

// Moves the silence deadline of the whole list without raising a version; the next settling does
// that. A device silent for 25 s is offline at a 10 s interval but back online at 30 s, unless two
// polls failed.
void Fleet::setInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
}

std::chrono::milliseconds Fleet::interval() const {
    std::lock_guard lock(mutex_);
    return interval_;
}

void Fleet::record(poll::PollResult result) {
    bool stated = false;  // an expected hashrate known, from the firmware or the user
    PastHashrate askPast;  // at the device's first readings in this run
    std::lock_guard changing(changing_);
    FleetEvent event;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(result.id);
        // A poll may end after its device was taken off the list; the result is then dropped and
        // observers hear nothing.
        if (it == devices_.end()) return;
        Tracked& tracked = it->second;
        PollHistory& history = tracked.history;
        bool changed = false;
        // An unknown family does not wipe out one learned from an earlier poll.
        if (result.family != miners::Family::unknown && result.family != tracked.family) {
            tracked.family = result.family;
            changed = true;
        }

        rules::AlertTracker& rules = rulesOf(tracked, result.at);
        const miners::Snapshot* readings = result.snapshot ? &*result.snapshot : nullptr;
        const std::optional<double> expected = expectedHashrateOf(tracked.config, readings);
        stated = expected.has_value();
        // Asked once, at the first poll that brings readings; failed polls do not use up the
        // question. The flag must be set before the call below, since restoreHashrate() refuses an
        // answer that was not asked for.
        if (!tracked.hashrateAsked && result.snapshot && pastHashrate_) {
            tracked.hashrateAsked = true;
            askPast = pastHashrate_;
        }
        // A nominal power counts here too, but only when the poll brought readings: a failed poll
        // reports no power.
        if (const auto power = readings ? powerOf(tracked.config, readings) : std::nullopt) {
            event.powerWatts = power->watts;
        }
        // Must come before the snapshot is moved out of the result further down, as the rules read
        // it there.
        event.alerts = rules.observe(result, settings_, expected);
        if (!event.alerts.empty()) publishLocked(tracked);

        if (result.snapshot) {
            // Two records are kept: history counts polls that gave readings, answers those that
            // got any reply. Both restart checks come before succeeded(), which clears the
            // failures they look at.
            if (restarts(history)) tracked.readableSince = result.at;
            if (restarts(tracked.answers)) tracked.answeringSince = result.at;
            succeeded(history, result.at);
            succeeded(tracked.answers, result.at);
            changed = changed || tracked.error;
            tracked.error.reset();
            auto readings = std::make_shared<const miners::Snapshot>(std::move(*result.snapshot));
            // Equal readings leave the version alone, so a steady miner is not sent again at each
            // poll; lastSeen moves on without a new version.
            changed = changed || !sameReadings(readings, tracked.snapshot);
            tracked.snapshot = std::move(readings);
            event.readings = tracked.snapshot;
        } else {
            failed(history, result.at);
            // A reply that could not be used is a failure for readings but a success for answers,
            // which is how a device becomes unreadable rather than offline. The last good snapshot
            // is kept in both cases.
            if (poll::answeredUnusably(result.snapshot.error())) {
                if (restarts(tracked.answers)) tracked.answeringSince = result.at;
                succeeded(tracked.answers, result.at);
            } else {
                failed(tracked.answers, result.at);
            }
            std::string error = result.snapshot.error().text();
            changed = changed || tracked.error != error;
            tracked.error = std::move(error);
            event.failure = result.snapshot.error();
        }
        if (changed) changedLocked(tracked);
        // Settled after both records are updated, and at the time of the poll, so the condition
        // reflects this result.
        settleLocked(tracked, result.at);
        event.id = result.id;
        event.name = tracked.config.name;
        event.at = result.at;
        event.polled = true;
        event.took = result.took;
    }
    // Outside mutex_: the answer may come back on this thread.
    if (askPast) askPast(result.id, stated, result.at);
    for (const Observer& observer : observers_) observer(event);
}

void Fleet::tick(WallClock::time_point now) {
    std::lock_guard changing(changing_);
    std::vector<FleetEvent> events;
    {
        std::lock_guard lock(mutex_);
        // In the list's order, so that events of one tick come in an order
        // that does not depend on the table.
        for (auto* entry : ordered_) {
            auto& [id, tracked] = *entry;
            settleLocked(tracked, now);
            // Lets the rules act on passing time alone. Only devices whose alerts changed yield an
            // event, and it carries no readings and is not marked as polled.
            auto changes = rulesOf(tracked, now).tick(now, settings_);
            if (changes.empty()) continue;
            publishLocked(tracked);
            events.push_back(FleetEvent{id, tracked.config.name, now, false, nullptr, std::nullopt, {}, std::move(changes)});
        }
    }
    deliver(events);
}

// Tries readable first, then answering, then offline. At a 10 s interval, readings at 100 s
// followed by unusable replies at 110 s and 118 s make the device unreadable since 118 s; with
// failed polls at those times and a first unusable reply at 300 s, it is unreadable since 300 s.
Fleet::Condition Fleet::conditionOf(const Tracked& tracked, WallClock::time_point now) const {
    const Presence readable = presenceAt(tracked.history, interval_, now);
    if (readable.online) return {DeviceCondition::online, tracked.readableSince, std::nullopt};
    const Presence answering = presenceAt(tracked.answers, interval_, now);
    if (answering.online) {
        // Unreadable from when it stopped being readable, or from when it
        // answered again after being offline, whichever is later.
        auto since = readable.offlineSince;
        if (tracked.answeringSince && (!since || *tracked.answeringSince > *since)) since = tracked.answeringSince;
        return {DeviceCondition::unreadable, since, std::nullopt};
    }
    auto since = answering.offlineSince;
    // The end of the last good poll comes first; a stale answer's deadline
    // or a failure counted before it (results of one device may end out of
    // order) must not put the outage before it.
    if (since && tracked.history.lastSeen && *since < *tracked.history.lastSeen) since = tracked.history.lastSeen;
    return {DeviceCondition::offline, since, since};
}

DeviceState Fleet::stateOf(const Tracked& tracked, WallClock::time_point now) const {
    DeviceState state;
    state.config = tracked.config;
    // Worked out for the given time rather than taken from the last one shown, so a reader may see
    // a new condition before version() has raised the number for it.
    const Condition condition = conditionOf(tracked, now);
    state.condition = condition.condition;
    state.online = condition.condition == DeviceCondition::online;
    state.conditionSince = condition.since;
    state.offlineSince = condition.offlineSince;
    state.lastSeen = tracked.history.lastSeen;
    state.error = tracked.error;
    state.family = tracked.family;
    state.snapshot = tracked.snapshot;
    state.alerts = tracked.alerts;
    state.consecutiveFailures = tracked.history.consecutiveFailures;
    state.version = tracked.version;
    return state;
}

std::vector<DeviceState> Fleet::devices(WallClock::time_point now) const {
    std::vector<DeviceState> states;
    std::lock_guard lock(mutex_);
    states.reserve(ordered_.size());
    for (const auto* entry : ordered_) states.push_back(stateOf(entry->second, now));
    return states;
}

std::vector<Fleet::Brief> Fleet::briefs(WallClock::time_point now) const {
    std::vector<Brief> out;
    std::lock_guard lock(mutex_);
    out.reserve(ordered_.size());
    for (const auto* entry : ordered_) {
        const Tracked& tracked = entry->second;
        Brief& brief = out.emplace_back();
        brief.id = entry->first;
        brief.name = tracked.config.name;
        const Condition condition = conditionOf(tracked, now);
        brief.condition = condition.condition;
        brief.online = condition.condition == DeviceCondition::online;
        brief.offlineSince = condition.offlineSince;
        // Hashrate and power are given only while online, so old readings of a silent or
        // unreadable miner do not enter a total.
        if (brief.online && tracked.snapshot) brief.hashrate = tracked.snapshot->hashrate;
        if (brief.online) {
            if (const auto power = powerOf(tracked.config, tracked.snapshot.get())) brief.powerWatts = power->watts;
        }
        brief.alerts = tracked.alerts.size();
        brief.version = tracked.version;
    }
    return out;
}

std::optional<DeviceState> Fleet::device(const std::string& id, WallClock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return stateOf(it->second, now);
}

std::uint64_t Fleet::version(WallClock::time_point now) const {
    std::lock_guard lock(mutex_);
    // Without this, a device that went silent since the last poll or tick would leave the version
    // unchanged and readers would not fetch it.
    settleAllLocked(now);
    return changes_;
}

Fleet::Changes Fleet::changesSince(std::uint64_t since, WallClock::time_point now) const {
    Changes out;
    std::lock_guard lock(mutex_);
    settleAllLocked(now);
    out.version = changes_;
    // The full list goes to a reader whose version is older than this fleet, newer than anything
    // it handed out, or from before a forgotten removal. The removed list then stays empty, so the
    // reader must replace all it holds.
    out.full = since < first_ || since > changes_ || since < forgotten_;
    for (const auto* entry : ordered_) {
        if (out.full || entry->second.version > since) out.devices.push_back(stateOf(entry->second, now));
    }
    if (out.full) return out;
    // Removals are appended with rising versions, so a binary search finds the first one the
    // reader has not seen.
    const auto after = std::upper_bound(removed_.begin(), removed_.end(), since,
                                        [](std::uint64_t v, const auto& removal) { return v < removal.first; });
    for (auto it = after; it != removed_.end(); ++it) {
        const std::string& id = it->second;
        // A device listed again already comes among the devices with a newer version, and one
        // removed several times is named once.
        if (devices_.contains(id) || std::find(out.removed.begin(), out.removed.end(), id) != out.removed.end()) continue;
        out.removed.push_back(id);
    }
    return out;
}

// Takes no lock, so observers have to be added before other threads start to feed the fleet.
void Fleet::addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

}  // namespace corvane::monitor::fleet
