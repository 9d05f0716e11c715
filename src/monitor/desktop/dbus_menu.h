// The tray icon's menu over com.canonical.dbusmenu, the interface through
// which the panels that show StatusNotifierItems draw an item's menu:
// "Abrir painel", a separator, "Sair". The menu never changes, so its
// layout keeps revision 1.
#pragma once

#include <dbus/dbus.h>

#include <functional>

#include "common/error.h"

namespace corvane::monitor::desktop {

inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

class DBusMenu {
public:
    // Both run on the bus thread when the user picks the entry.
    DBusMenu(DBusConnection* connection, std::function<void()> openDashboard, std::function<void()> quit);
    DBusMenu(const DBusMenu&) = delete;
    DBusMenu& operator=(const DBusMenu&) = delete;

    // Exports the menu object at kMenuPath.
    Error install();

private:
    static DBusHandlerResult onCall(DBusConnection*, DBusMessage* message, void* self);
    DBusHandlerResult handleCall(DBusMessage* call);
    // Runs the entry's action for a "clicked" event; false for an unknown id.
    bool event(int id, std::string_view eventId);

    DBusConnection* connection_;
    std::function<void()> openDashboard_;
    std::function<void()> quit_;
};

}  // namespace corvane::monitor::desktop
