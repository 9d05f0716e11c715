/*
 * Shows notifications through two chained asynchronous calls: the first asks the server for its
 * capabilities, the second sends the text, escaped if the server reads markup. The id from the
 * second reply is remembered with the server's bus name and the device id. A filter on the
 * connection later matches the server's signals against that list, to open the dashboard on a
 * click or forget a closed notification. Everything depends on the connection being dispatched, as
 * the replies and signals arrive through it.
 */
#include "monitor/desktop/desktop_notifier.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "monitor/desktop/dbus_message.h"
#include "monitor/desktop/tray_icons.h"

namespace corvane::monitor::desktop {
namespace {

constexpr const char* kAppName = "Corvane Monitor";
constexpr const char* kDesktopEntry = "corvane-monitor";  // the installer's corvane-monitor.desktop
constexpr int kCallTimeoutMs = 10000;
// Notifications still clickable; older ones are forgotten (servers expire
// them long before).
constexpr std::size_t kRemembered = 64;
constexpr int kIconSize = 64;

// With body markup on, the server reads the body as a subset of HTML.
std::string escapeMarkup(std::string_view text) {
    std::string out;
    // Each input character is looked at once, so the ampersand of an inserted entity is not
    // escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Picks the pixmap whose width is nearest to kIconSize. Among widths 22, 48 and 128 the distances
// are 42, 16 and 64, so 48 wins; on a tie the earlier one stays. Null when there are no icons.
const Pixmap* notificationIcon() {
    const Pixmap* best = nullptr;
    for (const Pixmap& p : trayIcon())
        if (!best || std::abs(p.width - kIconSize) < std::abs(best->width - kIconSize)) best = &p;
    return best;
}

bool isMethodReturn(DBusMessage* reply) {
    return reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace

DesktopNotifier::DesktopNotifier(DBusConnection* connection, std::function<void(const std::string&)> openDashboard)
    : connection_(connection), openDashboard_(std::move(openDashboard)) {}

Error DesktopNotifier::install() {
    // The filter receives what reaches this connection, while the match rule below makes the bus
    // route the server's signals here; both are needed. The filter keeps a bare `this`, so the
    // notifier must outlive the connection's dispatching.
    if (!dbus_connection_add_filter(connection_, onSignal, this, nullptr))
        return Error::message("não foi possível acompanhar o barramento");
    BusError error;
    dbus_bus_add_match(connection_,
                       "type='signal',interface='org.freedesktop.Notifications',"
                       "path='/org/freedesktop/Notifications'",
                       &error.error);
    if (error.isSet()) return error.toError("barramento de sessão");
    return {};
}

void DesktopNotifier::send(const Notification& notification) {
    // Asked every time: notifications are rare, and the server may have been
    // replaced since the last one.
    MessagePtr ask(dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsName,
                                                "GetCapabilities"));
    // Counted before the call, because callAsync may run the callback before it returns; counting
    // afterwards would let the callback take sending_ below zero.
    ++sending_;
    // The notification is captured by value, since the caller's object may be gone when the reply
    // comes.
    callAsync(connection_, std::move(ask), kCallTimeoutMs, [this, notification](DBusMessage* reply) {
        --sending_;
        std::vector<std::string> capabilities;
        if (!isMethodReturn(reply) || !Reader(reply).strings(capabilities)) return;  // no server
        const bool markup =
            std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
        // Raises sending_ again within this same callback, so the flush on stopping does not see a
        // gap between the two calls.
        sendWithCapabilities(notification, markup);
    });
}

void DesktopNotifier::sendWithCapabilities(const Notification& notification, bool markup) {
    MessagePtr call(
        dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsName, "Notify"));
    if (!call) return;
    // Actions are pairs of key and label; "default" is the key that comes back in ActionInvoked.
    const std::vector<std::string> actions{"default", "Abrir"};
    Writer out(call.get());
    // The 0 asks for a new notification instead of replacing an earlier one.
    out.string(kAppName).uint32(0).string("").string(notification.summary);
    out.string(markup ? escapeMarkup(notification.body) : notification.body);
    out.strings(actions);
    out.array("{sv}", [&](Writer& hints) {
        if (const Pixmap* icon = notificationIcon()) {
            const std::vector<std::uint8_t> rgba = toRgba(*icon);
            hints.entry("image-data", "(iiibiiay)", [&](Writer& v) {
                v.structure([&](Writer& s) {
                    // The third number is the length of a row in bytes, four per pixel: an icon 64
                    // wide gives 256. Then come the alpha flag, 8 bits per sample and 4 channels,
                    // which must agree with the RGBA bytes.
                    s.int32(icon->width).int32(icon->height).int32(icon->width * 4);
                    s.boolean(true).int32(8).int32(4).bytes(rgba);
                });
            });
        }
        hints.entry("desktop-entry", "s", [](Writer& v) { v.string(kDesktopEntry); });
        hints.entry("urgency", "y", [](Writer& v) { v.byte(1); });
    });
    // Leaves the time on screen to the server.
    out.int32(-1);
    if (!out.ok()) return;

    ++sending_;
    callAsync(connection_, std::move(call), kCallTimeoutMs, [this, deviceId = notification.deviceId](DBusMessage* reply) {
        --sending_;
        std::uint32_t id = 0;
        if (!isMethodReturn(reply) || !Reader(reply).uint32(id)) return;
        const char* server = dbus_message_get_sender(reply);
        // The sender is stored along with the id because ids are unique only within one server.
        // The 65th entry pushes out the oldest.
        shown_.push_back({id, server ? server : "", deviceId});
        if (shown_.size() > kRemembered) shown_.pop_front();
    });
}

DBusHandlerResult DesktopNotifier::onSignal(DBusConnection*, DBusMessage* message, void* self) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL)
        static_cast<DesktopNotifier*>(self)->handleSignal(message);
    // Returned for signals we used as well, so that other filters and handlers on the connection
    // still see them.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void DesktopNotifier::handleSignal(DBusMessage* message) {
    const bool invoked = dbus_message_is_signal(message, kNotificationsName, "ActionInvoked");
    const bool closed = dbus_message_is_signal(message, kNotificationsName, "NotificationClosed");
    if (!invoked && !closed) return;
    Reader in(message);
    std::uint32_t id = 0;
    if (!in.uint32(id)) return;
    // Only the server that showed the notification speaks for it.
    const char* sender = dbus_message_get_sender(message);
    // After a server restart a new notification may reuse id 7, say; comparing the sender keeps
    // its signals from matching an old entry. A message without a sender matches nothing.
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) {
        return s.id == id && sender && s.server == sender;
    });
    if (it == shown_.end()) return;
    if (closed) {
        shown_.erase(it);
        return;
    }
    std::string action;
    // A click leaves the entry in place; it goes when NotificationClosed arrives or newer ones
    // push it out.
    if (!in.string(action) || action != "default") return;
    // Copied so that the callback's argument does not depend on the entry staying in shown_.
    const std::string deviceId = it->deviceId;
    if (openDashboard_) guarded([&] { openDashboard_(deviceId); });
}

}  // namespace corvane::monitor::desktop
