// The fleet as the phone hears of it: each alert of a kind the user picked
// that starts (and, once told, ends) becomes a message queued for every
// channel, through the same limits as the desktop notifications
// (desktop/notification_policy.h: one per device and kind in 15 minutes,
// one message for a mass outage); and once a day, at the time the user
// set, a summary of the day.
//
// observe() runs on the fleet's threads and only takes note; tick(), on the
// agent's main thread, words the messages and queues them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "monitor/desktop/notification_policy.h"
#include "monitor/fleet/fleet.h"
#include "monitor/notify/message_texts.h"
#include "monitor/notify/notify_settings.h"
#include "monitor/notify/outbox.h"

namespace corvane::monitor::notify {

class PhoneWatch {
public:
    // Queues a message for every channel (Dispatcher::enqueue).
    using Enqueue = std::function<Error(const Message&, const std::vector<AlertRef>&)>;
    // The group a device is in now; "" when none.
    using GroupOf = std::function<std::string(const std::string& deviceId)>;
    // The day's figures from local midnight `from` to `to`.
    using DayReader = std::function<DayFigures(WallClock::time_point from, WallClock::time_point to)>;

    PhoneWatch(Enqueue enqueue, GroupOf groupOf, DayReader day, desktop::NotificationPolicyOptions policy = {});

    void setSettings(const NotifySettings& settings);
    // Alerts started shortly before this run: they count for the limit.
    void rememberEarlier(const std::vector<desktop::AlertStart>& earlier);
    // An alert in progress whose start an earlier run told: its end is told.
    void rememberTold(const std::string& deviceId, rules::AlertKind kind, WallClock::time_point since);
    // When the last daily summary was queued (by this run or an earlier one).
    void setLastDailySummary(std::optional<WallClock::time_point> at);

    // A fleet observer.
    void observe(const fleet::FleetEvent& event);
    // Queues what became due by `now`.
    void tick(WallClock::time_point now);

    // The last failure to queue a message, or success.
    Error lastError() const;

private:
    void queue(const Message& message, const std::vector<AlertRef>& alerts);
    // The day's summary when its time has come and it was not sent yet.
    std::optional<WallClock::time_point> dailySummaryDue(WallClock::time_point now);

    const Enqueue enqueue_;
    const GroupOf groupOf_;
    const DayReader day_;

    mutable std::mutex mutex_;  // guards everything below
    desktop::NotificationPolicy starts_;
    desktop::NotificationPolicy ends_;  // gathers the ends of told alerts; no limit of its own
    std::vector<rules::AlertKind> kinds_;
    bool anyChannel_ = false;
    std::optional<int> dailyMinute_;
    std::optional<WallClock::time_point> lastDaily_;
    // The alerts whose start was told, by device and kind: when they began.
    std::map<std::pair<std::string, rules::AlertKind>, WallClock::time_point> told_;
    // Ends waiting in ends_, with their alerts' starts.
    std::map<std::pair<std::string, rules::AlertKind>, WallClock::time_point> ending_;
    Error lastError_;
};

// Local midnight of `t`'s day, and `minute` minutes after it.
WallClock::time_point localMidnight(WallClock::time_point t);
WallClock::time_point localTimeOfDay(WallClock::time_point t, int minute);

}  // namespace corvane::monitor::notify
