// The Portuguese messages sent to the phone: no links (a chat shows them as
// they are), the device by its name and address, the alert by its title from
// the table of alert kinds, and since when, in local time. The wording of an
// alert is the desktop notification's (desktop/notification_texts.h), so
// both say the same thing.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "monitor/desktop/notification.h"
#include "monitor/notify/channel.h"

namespace corvane::monitor::notify {

// An alert as a phone message tells of it.
struct AlertNote {
    desktop::AlertStart start;  // raisedAt is when it started
    std::string group;
    std::optional<WallClock::time_point> ended;  // set for an end
};

// "18/12/2026 09:30" in local time.
std::string localTimeText(WallClock::time_point t);

// One device's alert started, or ended (when `note.ended` is set).
Message alertMessage(const AlertNote& note);
// Many devices' alerts of one kind started (or ended) at once: one message.
Message massMessage(rules::AlertKind kind, std::span<const AlertNote> notes, bool ended);

// The settings page's test button.
Message testMessage(WallClock::time_point now);

// What the daily summary tells.
struct DayFigures {
    WallClock::time_point from;  // local midnight
    WallClock::time_point to;
    std::optional<double> averageHashrate;  // H/s over the day's minutes; none without history
    std::size_t online = 0;
    std::size_t offline = 0;
    // Alerts started in the day, per kind, in the table's order; kinds
    // without any are left out.
    std::vector<std::pair<rules::AlertKind, std::size_t>> alerts;
    std::optional<double> energyKWh;  // none while the farm's power is not known
};
Message dailySummaryMessage(const DayFigures& day);

}  // namespace corvane::monitor::notify
