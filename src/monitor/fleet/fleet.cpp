#include "monitor/fleet/fleet.h"

#include <algorithm>

namespace corvane::monitor::fleet {

Presence presenceAt(const PollHistory& history, std::chrono::milliseconds interval, WallClock::time_point now) {
    const auto stale = history.lastSeen ? std::optional(*history.lastSeen + 2 * interval) : std::nullopt;
    if (history.lastSeen && history.consecutiveFailures < 2 && now <= *stale) return {true, std::nullopt};
    // Offline from the first moment one of the rules held.
    std::optional<WallClock::time_point> since;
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

void succeeded(PollHistory& history, WallClock::time_point at) {
    history.lastSeen = at;
    history.consecutiveFailures = 0;
    history.firstFailure.reset();
    history.secondFailure.reset();
}

void failed(PollHistory& history, WallClock::time_point at) {
    ++history.consecutiveFailures;
    if (history.consecutiveFailures == 1) history.firstFailure = at;
    if (history.consecutiveFailures == 2) history.secondFailure = at;
}

// A success that ends a run which took the device out of that state (or
// its first): the state begins again here.
bool restarts(const PollHistory& history) { return !history.lastSeen || history.consecutiveFailures >= 2; }

}  // namespace

Fleet::Fleet(std::chrono::milliseconds interval) : interval_(interval) {}

void Fleet::setDevices(const std::vector<Device>& devices) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Tracked> next;
    for (const Device& device : devices) {
        const std::string id = device.id();
        auto old = devices_.find(id);
        Tracked tracked = old != devices_.end() ? std::move(old->second) : Tracked{};
        tracked.config = device;
        tracked.version = ++changes_;
        next.insert_or_assign(id, std::move(tracked));
    }
    devices_ = std::move(next);

    // Sorted by index: the keys stay in place, which keeps a list of
    // thousands quick to take in.
    std::vector<EndpointOrder> keys;
    keys.reserve(devices_.size());
    ordered_.clear();
    ordered_.reserve(devices_.size());
    for (const auto& entry : devices_) {
        keys.push_back(orderKey(entry.second.config.endpoint));
        ordered_.push_back(&entry);
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<const std::pair<const std::string, Tracked>*> byMap = std::move(ordered_);
    ordered_.clear();
    ordered_.reserve(byMap.size());
    for (const std::size_t i : order) ordered_.push_back(byMap[i]);
}

void Fleet::setInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
}

std::chrono::milliseconds Fleet::interval() const {
    std::lock_guard lock(mutex_);
    return interval_;
}

void Fleet::record(const poll::PollResult& result) {
    DeviceState state;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(result.id);
        if (it == devices_.end()) return;
        Tracked& tracked = it->second;
        PollHistory& history = tracked.history;
        tracked.version = ++changes_;
        if (result.family != miners::Family::unknown) tracked.family = result.family;
        if (result.snapshot) {
            if (restarts(history)) tracked.readableSince = result.at;
            if (restarts(tracked.answers)) tracked.answeringSince = result.at;
            succeeded(history, result.at);
            succeeded(tracked.answers, result.at);
            tracked.error.reset();
            tracked.snapshot = *result.snapshot;
        } else {
            failed(history, result.at);
            if (poll::answeredUnusably(result.snapshot.error())) {
                if (restarts(tracked.answers)) tracked.answeringSince = result.at;
                succeeded(tracked.answers, result.at);
            } else {
                failed(tracked.answers, result.at);
            }
            tracked.error = result.snapshot.error().text();
        }
        if (observers_.empty()) return;
        state = stateOf(tracked, result.at);
    }
    for (const Observer& observer : observers_) observer(result, state);
}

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
        if (brief.online && tracked.snapshot) brief.hashrate = tracked.snapshot->hashrate;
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

void Fleet::addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

void Fleet::setAlerts(const std::string& id, std::vector<Alert> alerts) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.alerts = std::move(alerts);
    it->second.version = ++changes_;
}

}  // namespace corvane::monitor::fleet
