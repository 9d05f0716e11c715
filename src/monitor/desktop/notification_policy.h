// Which alert starts become desktop notifications, and when: at most one per
// device and kind in a quarter of an hour, and one summary instead of a
// flood when many devices change at once (a switch or a power failure).
// Pure: the caller gives the times and asks for what has become due.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/desktop/notification.h"

namespace corvane::monitor::desktop {

struct NotificationPolicyOptions {
    std::chrono::milliseconds perDeviceInterval = std::chrono::minutes(15);
    // This many starts of one kind gathered together make one summary.
    std::size_t massThreshold = 5;
    // Starts of one kind are gathered while each follows the previous one
    // within `gatherGap`, for at most `gatherLimit` after the first; so a
    // lone alert is shown `gatherGap` after it was raised.
    std::chrono::milliseconds gatherGap = std::chrono::seconds(3);
    std::chrono::milliseconds gatherLimit = std::chrono::seconds(30);
};

class NotificationPolicy {
public:
    explicit NotificationPolicy(NotificationPolicyOptions options = {});

    // Off: starts are ignored and the ones being gathered are dropped.
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }

    // Takes a start into its kind's gathering, unless the device had a
    // notification of that kind within the interval.
    void alertStarted(const AlertStart& start);

    // A notification of `kind` for the device at `at` that this policy did
    // not see (one of an earlier run of the agent): it counts for the
    // per-device interval like one it showed.
    void rememberShown(const std::string& deviceId, AlertKind kind, WallClock::time_point at);

    // The notifications whose gathering has ended by `now`, in the order of
    // their kinds' first starts.
    std::vector<Notification> due(WallClock::time_point now);

    // The same as the starts behind each notification, for those who word
    // them their own way (the phone's messages): one device's start, or the
    // starts of one kind told as one (`mass`).
    struct Release {
        AlertKind kind = AlertKind::offline;
        bool mass = false;
        std::vector<AlertStart> starts;
    };
    std::vector<Release> dueReleases(WallClock::time_point now);

    // When the next gathering ends (a past time when some are ready now);
    // nothing while none is open.
    std::optional<WallClock::time_point> nextDue() const;

private:
    struct Gathering {
        WallClock::time_point first;
        WallClock::time_point last;
        std::vector<AlertStart> starts;
    };
    WallClock::time_point closes(const Gathering& gathering) const;
    void forgetOlderThan(WallClock::time_point now);
    void release(AlertKind kind, std::vector<Release>& out);

    NotificationPolicyOptions options_;
    bool enabled_ = true;
    std::map<AlertKind, Gathering> gathering_;
    std::vector<Release> ready_;  // of gatherings ended between two due()
    std::map<std::pair<std::string, AlertKind>, WallClock::time_point> lastShown_;
};

}  // namespace corvane::monitor::desktop
