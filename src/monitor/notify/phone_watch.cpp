/*
 * Turns fleet alert events into queued phone messages. observe() puts wanted starts into one
 * notification policy and the ends of told alerts into a second; tick() collects what both
 * release, words it and hands it to the enqueue callback. told_ joins the two halves: tick() fills
 * it as a start is released, observe() takes the entry out when the matching end arrives, and
 * ending_ then holds the start time until that end is released. The mutex covers this shared state
 * but is not held during the callbacks. Starts are ignored until setSettings() has seen a channel.
 */
#include "monitor/notify/phone_watch.h"

#include <algorithm>
#include <ctime>

namespace corvane::monitor::notify {
namespace {

// A summary not sent within this long after its time (the agent was not
// running) waits for the next day: a summary at 15:00 of a morning's
// choice would only confuse.
constexpr auto kDailyWindow = std::chrono::minutes(15);

desktop::NotificationPolicyOptions withoutLimit(desktop::NotificationPolicyOptions options) {
    options.perDeviceInterval = std::chrono::milliseconds(0);
    return options;
}

std::int64_t secondsOf(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

WallClock::time_point localTimeOfDay(WallClock::time_point t, int minute) {
    const std::time_t seconds = WallClock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    local.tm_hour = minute / 60;
    local.tm_min = minute % 60;
    local.tm_sec = 0;
    // Lets mktime decide whether daylight saving holds at the new time; keeping t's own flag could
    // shift the result by an hour on a day the clocks change. A minute of 510 sets 8 hours and 30
    // minutes.
    local.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&local));
}

WallClock::time_point localMidnight(WallClock::time_point t) { return localTimeOfDay(t, 0); }

PhoneWatch::PhoneWatch(Enqueue enqueue, GroupOf groupOf, DayReader day, desktop::NotificationPolicyOptions policy)
    : enqueue_(std::move(enqueue)),
      groupOf_(std::move(groupOf)),
      day_(std::move(day)),
      starts_(policy),
      ends_(withoutLimit(policy)),
      kinds_(everyKind()) {}

// The kinds apply to starts observed from now on. told_ is left alone, so an alert already told
// still has its end told after its kind is switched off.
void PhoneWatch::setSettings(const NotifySettings& settings) {
    std::lock_guard lock(mutex_);
    kinds_ = settings.kinds;
    anyChannel_ = !channelsOf(settings).empty();
    dailyMinute_ = settings.dailySummaryMinute;
}

void PhoneWatch::rememberEarlier(const std::vector<desktop::AlertStart>& earlier) {
    std::lock_guard lock(mutex_);
    for (const desktop::AlertStart& start : earlier) starts_.rememberShown(start.deviceId, start.kind, start.raisedAt);
}

// `since` must equal the start time that the end event will carry, because observe() compares the
// two exactly.
void PhoneWatch::rememberTold(const std::string& deviceId, rules::AlertKind kind, WallClock::time_point since) {
    std::lock_guard lock(mutex_);
    told_[{deviceId, kind}] = since;
}

void PhoneWatch::setLastDailySummary(std::optional<WallClock::time_point> at) {
    std::lock_guard lock(mutex_);
    lastDaily_ = at;
}

void PhoneWatch::observe(const fleet::FleetEvent& event) {
    std::lock_guard lock(mutex_);
    for (const rules::AlertChange& change : event.alerts) {
        const auto key = std::make_pair(event.id, change.kind);
        if (change.started) {
            if (!anyChannel_ || std::find(kinds_.begin(), kinds_.end(), change.kind) == kinds_.end()) continue;
            starts_.alertStarted(desktop::AlertStart{event.id, event.name, change.kind, change.since, change.reading});
        } else {
            // Told only when its start was: an end alone would puzzle.
            const auto told = told_.find(key);
            // A start that the policy has not released has no entry. An entry with another start
            // time belongs to a different alert of the same device and kind.
            if (told == told_.end() || told->second != change.since) continue;
            told_.erase(told);
            ending_[key] = change.since;
            // The end time travels in the field meant for a start, so that the same policy class
            // can gather ends; the real start waits in ending_.
            ends_.alertStarted(desktop::AlertStart{event.id, event.name, change.kind, change.at, std::nullopt});
        }
    }
}

// Call this without mutex_ held, as a failure locks it and it is not recursive. A message that
// fails is not tried again here, and a later success does not clear lastError_.
void PhoneWatch::queue(const Message& message, const std::vector<AlertRef>& alerts) {
    if (Error e = enqueue_(message, alerts)) {
        std::lock_guard lock(mutex_);
        lastError_ = e;
    }
}

void PhoneWatch::tick(WallClock::time_point now) {
    // Taken under the lock, worded and queued outside it: the group is
    // asked of the fleet, whose events come in under a lock of its own.
    struct Due {
        rules::AlertKind kind;
        bool mass;
        bool ended;
        std::vector<desktop::AlertStart> starts;  // raisedAt: when each alert began
        std::vector<WallClock::time_point> ends;
    };
    std::vector<Due> due;
    std::optional<WallClock::time_point> daily;
    {
        std::lock_guard lock(mutex_);
        for (desktop::NotificationPolicy::Release& r : starts_.dueReleases(now)) {
            // Has to precede the next statement, which moves r.starts away.
            for (const desktop::AlertStart& start : r.starts) told_[{start.deviceId, start.kind}] = start.raisedAt;
            due.push_back(Due{r.kind, r.mass, false, std::move(r.starts), {}});
        }
        for (desktop::NotificationPolicy::Release& r : ends_.dueReleases(now)) {
            Due d{r.kind, r.mass, true, {}, {}};
            for (const desktop::AlertStart& end : r.starts) {
                const auto since = ending_.find(std::make_pair(end.deviceId, end.kind));
                if (since == ending_.end()) continue;
                desktop::AlertStart start = end;
                // Puts the real start back. For an alert from 10:00 to 10:20 the policy returns
                // 10:20, ending_ gives 10:00, and the pair goes to the same index of starts and
                // ends. The AlertRef built below then carries 10:00, like that of the start
                // message, so Outbox::deliveries() finds both under one alert.
                start.raisedAt = since->second;
                ending_.erase(since);
                d.starts.push_back(start);
                d.ends.push_back(end.raisedAt);
            }
            // An empty entry must not get through, because notes.front() below needs a first
            // element.
            if (!d.starts.empty()) due.push_back(std::move(d));
        }
        daily = dailySummaryDue(now);
    }
    for (const Due& d : due) {
        std::vector<AlertNote> notes;
        std::vector<AlertRef> alerts;
        for (std::size_t i = 0; i < d.starts.size(); ++i) {
            const desktop::AlertStart& s = d.starts[i];
            notes.push_back(AlertNote{s, groupOf_(s.deviceId), d.ended ? std::optional(d.ends[i]) : std::nullopt});
            alerts.push_back(AlertRef{s.deviceId, std::string(rules::alertKindName(s.kind)), secondsOf(s.raisedAt)});
        }
        queue(d.mass ? massMessage(d.kind, notes, d.ended) : alertMessage(notes.front()), alerts);
    }
    if (daily) queue(dailySummaryMessage(day_(localMidnight(*daily), *daily)), {});
}

// The caller holds mutex_. For a summary at 08:00, a tick at 08:01 passes and stores 08:01; one at
// 08:02 stops because 08:01 is not before 08:00, and one at 08:16 is outside the window.
// Yesterday's 08:01 lies before today's 08:00 and does not block. The time is stored before the
// message is queued, so a failure to queue it brings no second try that day.
std::optional<WallClock::time_point> PhoneWatch::dailySummaryDue(WallClock::time_point now) {
    if (!dailyMinute_ || !anyChannel_) return std::nullopt;
    const WallClock::time_point due = localTimeOfDay(now, *dailyMinute_);
    if (now < due || now - due > kDailyWindow) return std::nullopt;
    if (lastDaily_ && *lastDaily_ >= due) return std::nullopt;
    lastDaily_ = now;
    return now;
}

Error PhoneWatch::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

}  // namespace corvane::monitor::notify
