// The Portuguese texts of alert notifications, from the table of alert
// kinds (fleet/alert_kinds.h).
#pragma once

#include <span>

#include "monitor/desktop/notification.h"

namespace corvane::monitor::desktop {

// One device's alert, titled as in the table of alert kinds, e.g. "Offline" /
// "S19 Sala 2 (127.0.5.1:4028) não responde há 1 min 20 s".
Notification deviceNotification(const AlertStart& start);

// Many devices' alerts of one kind at once, e.g. "12 mineradoras ficaram
// offline" with the first few devices named in the body; opens the
// dashboard's overview.
Notification summaryNotification(AlertKind kind, std::span<const AlertStart> starts);

}  // namespace corvane::monitor::desktop
