// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem, the
// interface that the panels of KDE Plasma, XFCE, Cinnamon, LXQt, and GNOME
// with the AppIndicator extension display), registered with the panel's
// StatusNotifierWatcher whenever one is on the bus, now or later.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "monitor/desktop/tray_view.h"

namespace corvane::monitor::desktop {

class Writer;

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

class StatusNotifierItem {
public:
    // `activate` runs when the user clicks the icon; `shownChanged` whenever
    // the item becomes registered with a watcher or stops being so. Both on
    // the bus thread.
    StatusNotifierItem(DBusConnection* connection, const char* menuPath, std::function<void()> activate,
                       std::function<void(bool)> shownChanged);
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Takes the item's bus name, exports the object and looks for a watcher.
    Error install();
    // Updates the properties and tells the panel what changed.
    void show(const TrayView& view);
    bool registered() const { return registered_; }
    const std::string& serviceName() const { return serviceName_; }

private:
    static DBusHandlerResult onCall(DBusConnection*, DBusMessage* message, void* self);
    static DBusHandlerResult onSignal(DBusConnection*, DBusMessage* message, void* self);
    DBusHandlerResult handleCall(DBusMessage* call);
    bool writeProperty(Writer& out, std::string_view name) const;
    void watcherAppeared(const std::string& owner);
    void watcherGone();
    void setRegistered(bool registered);
    void emit(const char* member, const char* argument = nullptr);

    DBusConnection* connection_;
    const char* menuPath_;
    std::function<void()> activate_;
    std::function<void(bool)> shownChanged_;
    std::string serviceName_;
    TrayView view_;
    std::string watcherOwner_;  // unique name of the watcher registered with, or being registered with
    std::uint64_t attempt_ = 0;
    bool registered_ = false;
};

}  // namespace corvane::monitor::desktop
