// desktop/: the agent on the user's desktop. The session-bus integration
// (here), the tray item and its menu, the notification policy and texts,
// and the fleet's view for them (fleet_watch.h).
//
// The agent's desktop integration over the session bus: the tray icon
// (StatusNotifierItem with a dbusmenu menu) and alert notifications. It runs
// on one thread of its own with libdbus and its own poll loop; the methods
// below may be called from any thread and hand their work over to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "monitor/desktop/notification.h"
#include "monitor/desktop/notification_policy.h"
#include "monitor/desktop/tray_view.h"

namespace corvane::monitor::desktop {

struct DesktopOptions {
    bool tray = false;  // the agent's --tray
    bool notifications = true;  // the user's setting; see setNotificationsEnabled()
    // Both run on the desktop thread and must return quickly; they must not
    // call stop() themselves (ask another thread to). `openDashboard` gets a
    // device id, or "" for the overview.
    std::function<void(const std::string& deviceIdOrEmpty)> openDashboard;
    std::function<void()> quit;  // the menu's "Sair"
    NotificationPolicyOptions policy;
};

class Desktop {
public:
    // Connects to the session bus and, with `tray`, publishes the item
    // (shown once a panel's watcher is there, now or later). Fails when
    // there is no usable session bus; the agent then runs on without.
    static Expected<std::unique_ptr<Desktop>> start(DesktopOptions options);
    ~Desktop();  // stops
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    void setTray(const TrayView& view);
    // True while the item is registered with a watcher.
    bool trayShown() const;

    // Shows a notification now, past the policy's limits (but not while
    // notifications are off).
    void notify(const Notification& notification);
    // Passes an alert start through the notification policy (at most one per
    // device and kind in 15 minutes, one summary for a mass outage).
    void alertStarted(const AlertStart& start);
    // An alert start of an earlier run of the agent (from the history): it
    // counts for the 15-minute limit as if notified then.
    void alertStartedEarlier(const AlertStart& start);
    void setNotificationsEnabled(bool enabled);

    // Leaves the bus (queued notifications are sent first) and ends the
    // thread. Idempotent.
    void stop();

    struct Impl;

private:
    explicit Desktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::monitor::desktop
