/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem object and keeps it registered
 * with whichever watcher currently owns the watcher name. install() must run first: it claims a
 * name, exposes the object, then follows the watcher through both a signal and a direct question.
 * Both paths lead to watcherAppeared(), whose reply decides registered_ and, through it, what
 * shownChanged_ is told. show() replaces the stored view and announces changes, while handleCall()
 * answers property reads from that same view. Signals mostly say only that something changed, so
 * hosts read the new value back.
 */
#include "monitor/desktop/status_notifier_item.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "monitor/desktop/dbus_message.h"
#include "monitor/desktop/tray_icons.h"

namespace corvane::monitor::desktop {
namespace {

// The freedesktop.org name of the interface; hosts use the KDE one, but a
// property request under this name is answered all the same.
constexpr std::string_view kItemInterfaceAlias = "org.freedesktop.StatusNotifierItem";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// In milliseconds, for both calls made to the bus here: asking who owns the watcher name and
// registering with the watcher.
constexpr int kCallTimeoutMs = 10000;

// One readable property: its name on the bus and the D-Bus type signature of the value inside its
// variant.
struct PropertyInfo {
    const char* name;
    const char* signature;
};

// The list that Get and GetAll answer from. Each signature must agree with what writeProperty()
// writes for that name and with the XML below, since nothing checks the three against each other.
// The size must equal the number of entries: a spare slot would hold a null name, which
// findProperty() cannot compare.
constexpr std::array<PropertyInfo, 16> kProperties{{
    {"Category", "s"},
    {"Id", "s"},
    {"Title", "s"},
    {"Status", "s"},
    {"WindowId", "i"},
    {"IconThemePath", "s"},
    {"Menu", "o"},
    {"ItemIsMenu", "b"},
    {"IconName", "s"},
    {"IconPixmap", "a(iiay)"},
    {"OverlayIconName", "s"},
    {"OverlayIconPixmap", "a(iiay)"},
    {"AttentionIconName", "s"},
    {"AttentionIconPixmap", "a(iiay)"},
    {"AttentionMovieName", "s"},
    {"ToolTip", "(sa(iiay)ss)"},
}};

// Returned verbatim by Introspect. It is written by hand, so a property, method or signal added to
// the code has to be added here too.
constexpr const char* kIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
    <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
    <signal name="PropertiesChanged"><arg type="s"/><arg type="a{sv}"/><arg type="as"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// Writes an array of (width, height, pixel bytes) structures. An empty vector still writes an
// array, with no elements, so the value keeps its a(iiay) type.
void writePixmaps(Writer& out, const std::vector<Pixmap>& pixmaps) {
    out.array("(iiay)", [&](Writer& array) {
        for (const Pixmap& p : pixmaps)
            array.structure([&](Writer& s) { s.int32(p.width).int32(p.height).bytes(p.argb); });
    });
}

const char* statusName(const TrayView& view) { return view.attention ? "NeedsAttention" : "Active"; }

// Accepts either interface name, for property requests and for method calls alike; signals go out
// only under kItemInterface.
bool isItemInterface(std::string_view name) { return name == kItemInterface || name == kItemInterfaceAlias; }

// Null for a name not in the table. Matching is exact and case-sensitive.
const PropertyInfo* findProperty(std::string_view name) {
    for (const PropertyInfo& p : kProperties)
        if (name == p.name) return &p;
    return nullptr;
}

// A null reply and an error reply both count as failure, so callers need no separate null check
// before reading.
bool isMethodReturn(DBusMessage* reply) {
    return reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(DBusConnection* connection, const char* menuPath,
                                       std::function<void()> activate, std::function<void(bool)> shownChanged)
    : connection_(connection),
      menuPath_(menuPath),
      activate_(std::move(activate)),
      shownChanged_(std::move(shownChanged)) {}

// Success means the object is published and the watcher is being followed, not that an icon is
// visible. Registration finishes later, in the reply callbacks, and is reported through
// shownChanged_.
Error StatusNotifierItem::install() {
    // The conventional name, so that watchers that keep only the name find
    // the object at its conventional path; the unique name if it is taken.
    serviceName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // With DO_NOT_QUEUE a taken name is refused at once instead of leaving this connection waiting
    // in line for it. Process 4242 asks for "org.kde.StatusNotifierItem-4242-1"; any result but
    // primary owner falls back to the connection's unique name, so the error text is not needed.
    BusError error;
    if (dbus_bus_request_name(connection_, serviceName_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error.error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        serviceName_ = dbus_bus_get_unique_name(connection_);

    // libdbus keeps `this` as the user data for the object path, and for the filter below, so the
    // item must stay at the same address while they are registered.
    static const DBusObjectPathVTable vtable{nullptr, onCall, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection_, kItemPath, &vtable, this))
        return Error::message("não foi possível publicar o ícone da bandeja no barramento");
    if (!dbus_connection_add_filter(connection_, onSignal, this, nullptr))
        return Error::message("não foi possível acompanhar o barramento");

    // The match is added before asking for the current owner. In the other order, a watcher
    // starting between the answer and the match would go unnoticed. If both report the same owner,
    // watcherAppeared() drops the second report.
    BusError matchError;
    dbus_bus_add_match(connection_,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       &matchError.error);
    if (matchError.isSet()) return matchError.toError("barramento de sessão");

    MessagePtr ask(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner"));
    if (ask) Writer(ask.get()).string(kWatcherName);
    // An error reply is the normal case when no watcher is running. Nothing is done then, and the
    // NameOwnerChanged signal brings the news later.
    callAsync(connection_, std::move(ask), kCallTimeoutMs, [this](DBusMessage* reply) {
        std::string owner;
        if (isMethodReturn(reply) && Reader(reply).string(owner) && !owner.empty()) watcherAppeared(owner);
    });
    return {};
}

// Registers with the watcher at this unique name. watcherOwner_ is set before the call is sent, so
// a repeated report of the same owner does not register twice. A refusal clears it again;
// otherwise the check on the first line would block another try with that owner.
void StatusNotifierItem::watcherAppeared(const std::string& owner) {
    if (owner == watcherOwner_) return;  // already registered, or on the way
    watcherOwner_ = owner;
    // One watcher can replace another without a gap, with no watcherGone() in between. The new one
    // does not know the item yet, so it counts as not shown until it accepts.
    setRegistered(false);
    // Numbers the attempt so that late replies can be told apart. If :1.20 is asked as attempt 1
    // and :1.31 takes over as attempt 2, a reply to attempt 1 no longer equals attempt_ and
    // changes nothing.
    const std::uint64_t attempt = ++attempt_;
    // Addressed to the unique name, not the well-known one, so the reply comes from the very
    // watcher recorded in watcherOwner_.
    MessagePtr call(dbus_message_new_method_call(owner.c_str(), kWatcherPath, kWatcherName,
                                                 "RegisterStatusNotifierItem"));
    if (call) Writer(call.get()).string(serviceName_);
    callAsync(connection_, std::move(call), kCallTimeoutMs, [this, attempt](DBusMessage* reply) {
        if (attempt != attempt_) return;  // the watcher went away or was replaced meanwhile
        if (isMethodReturn(reply)) {
            setRegistered(true);
        } else {
            // Refused or no answer: try again when a watcher (re)appears.
            watcherOwner_.clear();
        }
    });
}

void StatusNotifierItem::watcherGone() {
    watcherOwner_.clear();
    // Outdates any registration still awaiting its reply. Without this, a late acceptance would
    // mark the item as shown with no watcher present.
    ++attempt_;
    setRegistered(false);
}

// Calls shownChanged_ only on a real change, so repeated losses of the watcher are reported once.
// The field is updated before the callback runs.
void StatusNotifierItem::setRegistered(bool registered) {
    if (registered == registered_) return;
    registered_ = registered;
    if (shownChanged_) guarded([&] { shownChanged_(registered); });
}

void StatusNotifierItem::show(const TrayView& view) {
    // The new view is stored before any signal goes out, because hosts answer these signals by
    // reading the properties, which writeProperty() takes from view_.
    const TrayView old = std::exchange(view_, view);
    // Attention changes three properties' worth of display: the status, the attention icon and
    // also the ordinary icon, since IconPixmap switches picture with it. An unchanged view sends
    // nothing.
    if (old.attention != view.attention) {
        emit("NewStatus", statusName(view));
        emit("NewIcon");
        emit("NewAttentionIcon");
    }
    if (old.tooltipTitle != view.tooltipTitle || old.tooltipText != view.tooltipText) emit("NewToolTip");
}

// Sends a signal from the item's path, with one string as its body or, when argument is null, no
// body at all.
void StatusNotifierItem::emit(const char* member, const char* argument) {
    MessagePtr signal(dbus_message_new_signal(kItemPath, kItemInterface, member));
    if (signal && argument) Writer(signal.get()).string(argument);
    send(connection_, std::move(signal));
}

// Writes the value of one property as a variant, reading view_ at the time of the call. For an
// unknown name it returns false with nothing written. Names without a branch of their own become
// an empty string, so a new property of any type but "s" needs its own branch.
bool StatusNotifierItem::writeProperty(Writer& out, std::string_view name) const {
    const PropertyInfo* info = findProperty(name);
    if (!info) return false;
    out.variant(info->signature, [&](Writer& v) {
        if (name == "Category") v.string("SystemServices");
        else if (name == "Id") v.string("corvane-monitor");
        else if (name == "Title") v.string("Corvane Monitor");
        else if (name == "Status") v.string(statusName(view_));
        else if (name == "WindowId") v.int32(0);
        else if (name == "Menu") v.objectPath(menuPath_);
        else if (name == "ItemIsMenu") v.boolean(false);
        // Some panels ignore the attention pixmap; showing it as the icon
        // too makes the warning visible on every one of them.
        else if (name == "IconPixmap") writePixmaps(v, view_.attention ? trayAttentionIcon() : trayIcon());
        else if (name == "AttentionIconPixmap") writePixmaps(v, trayAttentionIcon());
        else if (name == "OverlayIconPixmap") writePixmaps(v, {});
        else if (name == "ToolTip")
            v.structure([&](Writer& s) {
                // The order follows the signature (sa(iiay)ss): icon name, icon pixmaps, title,
                // text. The first two are left empty but must still be written for the structure
                // to match its type.
                s.string("");
                writePixmaps(s, {});
                s.string(view_.tooltipTitle).string(view_.tooltipText);
            });
        else v.string("");  // the icon, overlay, attention and movie names and the theme path
    });
    return true;
}

// libdbus takes a plain function, so the object comes back through the user data given at
// registration.
DBusHandlerResult StatusNotifierItem::onCall(DBusConnection*, DBusMessage* message, void* self) {
    return static_cast<StatusNotifierItem*>(self)->handleCall(message);
}

DBusHandlerResult StatusNotifierItem::handleCall(DBusMessage* call) {
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interfaceName = dbus_message_get_interface(call);
    // The interface is optional in a D-Bus method call and may be null, which a string_view cannot
    // be built from. An empty one reaches the item's own methods further down, so Activate works
    // without it, while property calls must name theirs.
    const std::string_view iface = interfaceName ? interfaceName : "";
    const std::string_view member = dbus_message_get_member(call);
    MessagePtr reply;

    if (iface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        reply.reset(dbus_message_new_method_return(call));
        if (reply) Writer(reply.get()).string(kIntrospection);
    } else if (iface == kPropertiesInterface && member == "Get") {
        Reader in(call);
        std::string ifaceArg, name;
        if (!in.string(ifaceArg) || !in.string(name)) {
            reply = errorReply(call, DBUS_ERROR_INVALID_ARGS, "esperados dois textos");
        } else if (!isItemInterface(ifaceArg)) {
            reply = errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, ifaceArg);
        } else if (!findProperty(name)) {
            reply = errorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
        } else {
            reply.reset(dbus_message_new_method_return(call));
            if (reply) {
                Writer out(reply.get());
                writeProperty(out, name);
                // A reply whose body could not be written in full is discarded instead of being
                // sent half built.
                if (!out.ok()) reply.reset();
            }
        }
    } else if (iface == kPropertiesInterface && member == "GetAll") {
        std::string ifaceArg;
        if (!Reader(call).string(ifaceArg)) {
            reply = errorReply(call, DBUS_ERROR_INVALID_ARGS, "esperado um texto");
        } else if (!isItemInterface(ifaceArg)) {
            reply = errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, ifaceArg);
        } else {
            reply.reset(dbus_message_new_method_return(call));
            if (reply) {
                Writer all(reply.get());
                all.array("{sv}", [&](Writer& dict) {
                    // Each entry is the name followed by its variant, for example "Status" and
                    // then "Active". The names come from the table itself, so writeProperty()
                    // finds every one of them.
                    for (const PropertyInfo& p : kProperties)
                        dict.dictEntry([&](Writer& entry) { writeProperty(entry.string(p.name), p.name); });
                });
                if (!all.ok()) reply.reset();
            }
        }
    } else if (iface == kPropertiesInterface && member == "Set") {
        reply = errorReply(call, DBUS_ERROR_PROPERTY_READ_ONLY, "as propriedades do ícone são somente leitura");
    } else if (iface.empty() || isItemInterface(iface)) {
        if (member != "Activate" && member != "SecondaryActivate" && member != "ContextMenu" && member != "Scroll")
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // The menu comes from the Menu object; the other gestures do nothing.
        send(connection_, MessagePtr(dbus_message_new_method_return(call)));
        // The reply is handed over before the callback runs, so the answer to the host does not
        // depend on what activate_ does.
        if (member == "Activate" && activate_) guarded(activate_);
        return DBUS_HANDLER_RESULT_HANDLED;
    } else {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;  // libdbus answers UnknownMethod
    }
    // Common exit of the introspection and property branches; the item's methods have already
    // replied and returned above.
    send(connection_, std::move(reply));
    return DBUS_HANDLER_RESULT_HANDLED;
}

// A filter sees every message arriving on the connection, not just those of the match added in
// install(), so the signal, its sender and the name concerned are all checked here.
DBusHandlerResult StatusNotifierItem::onSignal(DBusConnection*, DBusMessage* message, void* self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged") &&
        std::string_view(dbus_message_get_sender(message) ? dbus_message_get_sender(message) : "") ==
            "org.freedesktop.DBus") {
        // The arguments are read in order, so oldOwner has to be read to reach newOwner even
        // though it is not used. An empty newOwner means the watcher left; a start ("" to :1.31)
        // and a takeover (:1.20 to :1.31) both go to watcherAppeared().
        Reader in(message);
        std::string name, oldOwner, newOwner;
        if (in.string(name) && in.string(oldOwner) && in.string(newOwner) && name == kWatcherName) {
            if (newOwner.empty()) {
                item->watcherGone();
            } else {
                item->watcherAppeared(newOwner);
            }
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;  // other parts may want it too
}

}  // namespace corvane::monitor::desktop
