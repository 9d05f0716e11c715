// Desktop notifications through org.freedesktop.Notifications, which every
// desktop's notification server implements. Clicking one (its "default"
// action) opens the dashboard on the device it names. Without a server the
// notification is dropped quietly.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/error.h"
#include "monitor/desktop/notification.h"

namespace corvane::monitor::desktop {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

class DesktopNotifier {
public:
    // `openDashboard` runs on the bus thread with the clicked notification's
    // device id ("" for a summary).
    DesktopNotifier(DBusConnection* connection, std::function<void(const std::string&)> openDashboard);
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Listens for the server's ActionInvoked and NotificationClosed signals.
    Error install();
    void send(const Notification& notification);
    // True while a notification is on its way to the server.
    bool sending() const { return sending_ > 0; }

private:
    struct Shown {
        std::uint32_t id;
        std::string server;  // unique bus name of the server that showed it
        std::string deviceId;
    };
    static DBusHandlerResult onSignal(DBusConnection*, DBusMessage* message, void* self);
    void sendWithCapabilities(const Notification& notification, bool markup);
    void handleSignal(DBusMessage* message);

    DBusConnection* connection_;
    std::function<void(const std::string&)> openDashboard_;
    std::deque<Shown> shown_;  // newest last; bounded
    int sending_ = 0;
};

}  // namespace corvane::monitor::desktop
