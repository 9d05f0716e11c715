/*
 * Collects alert starts by kind and hands them out once their gathering has closed. alertStarted
 * first checks the per-device interval in lastShown_, then adds the start to the open gathering of
 * its kind. dueReleases closes the gatherings whose time has come, and due words the result as
 * notifications. No timer runs here: the caller can ask nextDue when to come back.
 */
#include "monitor/desktop/notification_policy.h"

#include <algorithm>

#include "monitor/desktop/notification_texts.h"

namespace corvane::monitor::desktop {
namespace {

WallClock::duration distance(WallClock::time_point a, WallClock::time_point b) { return a > b ? a - b : b - a; }

}  // namespace

NotificationPolicy::NotificationPolicy(NotificationPolicyOptions options) : options_(options) {}

void NotificationPolicy::setEnabled(bool enabled) {
    enabled_ = enabled;
    // lastShown_ is kept, so the per-device interval still holds when notifications are turned on
    // again.
    if (!enabled) {
        gathering_.clear();
        ready_.clear();
    }
}

void NotificationPolicy::alertStarted(const AlertStart& start) {
    if (!enabled_) return;
    forgetOlderThan(start.raisedAt);
    const auto key = std::make_pair(start.deviceId, start.kind);
    // Either way round: after the clock was set back, an old entry must not
    // silence the device for the whole jump.
    if (auto it = lastShown_.find(key);
        it != lastShown_.end() && distance(start.raisedAt, it->second) < options_.perDeviceInterval)
        return;
    // Marked when the start is taken in, not when it is shown, so a repeat while its kind is still
    // gathering is refused too.
    lastShown_[key] = start.raisedAt;

    if (auto it = gathering_.find(start.kind); it != gathering_.end() && start.raisedAt >= closes(it->second)) {
        // Its gathering has ended though due() was not asked in time: this
        // start opens the next one instead of stretching it.
        release(start.kind, ready_);
    }
    Gathering& gathering =
        gathering_.try_emplace(start.kind, Gathering{start.raisedAt, start.raisedAt, {}}).first->second;
    // After the clock was set back a start can be older than the last one; the closing time must
    // not move back with it.
    gathering.last = std::max(gathering.last, start.raisedAt);
    gathering.starts.push_back(start);
}

void NotificationPolicy::rememberShown(const std::string& deviceId, AlertKind kind, WallClock::time_point at) {
    auto [it, added] = lastShown_.try_emplace(std::make_pair(deviceId, kind), at);
    if (!added && at > it->second) it->second = at;
}

void NotificationPolicy::release(AlertKind kind, std::vector<Release>& out) {
    auto& starts = gathering_.at(kind).starts;
    // With the default threshold of 5, four starts give four releases and five give a single one.
    if (starts.size() >= options_.massThreshold) {
        out.push_back(Release{kind, true, std::move(starts)});
    } else {
        for (AlertStart& start : starts) out.push_back(Release{kind, false, {std::move(start)}});
    }
    // Comes last because `starts` refers into this entry.
    gathering_.erase(kind);
}

WallClock::time_point NotificationPolicy::closes(const Gathering& gathering) const {
    // With the default 3 s and 30 s: first at 0 s and last at 10 s closes at 13 s; last at 28 s
    // closes at 30 s, not 31 s.
    return std::min(gathering.last + options_.gatherGap, gathering.first + options_.gatherLimit);
}

std::vector<Notification> NotificationPolicy::due(WallClock::time_point now) {
    std::vector<Notification> out;
    for (const Release& r : dueReleases(now)) {
        out.push_back(r.mass ? summaryNotification(r.kind, r.starts) : deviceNotification(r.starts.front()));
    }
    return out;
}

std::vector<NotificationPolicy::Release> NotificationPolicy::dueReleases(WallClock::time_point now) {
    std::vector<std::pair<WallClock::time_point, AlertKind>> ended;
    for (const auto& [kind, gathering] : gathering_)
        if (now >= closes(gathering)) ended.emplace_back(gathering.first, kind);
    // Sorts by first start; equal times fall back to the order of the kinds.
    std::sort(ended.begin(), ended.end());

    // Releases already waiting go out ahead of those that end now.
    std::vector<Release> out = std::move(ready_);
    ready_.clear();
    for (const auto& [first, kind] : ended) release(kind, out);
    return out;
}

std::optional<WallClock::time_point> NotificationPolicy::nextDue() const {
    std::optional<WallClock::time_point> next;
    // The earliest possible time, so that no open gathering can come before it.
    if (!ready_.empty()) next = WallClock::time_point::min();
    for (const auto& [kind, gathering] : gathering_)
        if (!next || closes(gathering) < *next) next = closes(gathering);
    return next;
}

void NotificationPolicy::forgetOlderThan(WallClock::time_point now) {
    // Entries this old no longer hold anything back; dropping them keeps the map from growing with
    // every device ever seen.
    std::erase_if(lastShown_, [&](const auto& entry) {
        return distance(now, entry.second) >= options_.perDeviceInterval;
    });
}

}  // namespace corvane::monitor::desktop
