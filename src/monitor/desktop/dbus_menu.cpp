/*
 * Publishes a fixed tray menu on D-Bus under the com.canonical.dbusmenu interface. handleCall
 * looks a method call up in kMethods and runs its handler, which reads the arguments, builds a
 * reply from the constant kEntries table and returns it in an Outcome with the menu events to run.
 * handleCall sends the reply first and then passes the events to DBusMenu::event, which calls
 * openDashboard_ or quit_. The handlers are free functions without access to the DBusMenu object,
 * so an action can only be started through an Outcome. install() must succeed before calls arrive
 * here.
 */
#include "monitor/desktop/dbus_menu.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/desktop/dbus_message.h"

namespace corvane::monitor::desktop {
namespace {

// The layout revision that GetLayout reports. It can stay constant because kEntries never changes
// while the program runs.
constexpr std::uint32_t kRevision = 1;
// These ids tie the entries in kEntries to the actions in DBusMenu::event.
constexpr int kOpenId = 1;
constexpr int kQuitId = 3;

// One row of the menu. A null field is left out of the layout, and the client then assumes the
// protocol's default.
struct MenuEntry {
    int id;
    const char* type;             // nullptr: "standard"
    const char* label;            // nullptr: none
    const char* childrenDisplay;  // "submenu" on the root
};

// The root, id 0, must stay first because childrenOf takes everything after it as its children, in
// this order.
constexpr std::array<MenuEntry, 4> kEntries{{
    {0, nullptr, nullptr, "submenu"},
    {kOpenId, nullptr, "Abrir painel", nullptr},
    {2, "separator", nullptr, nullptr},
    {kQuitId, nullptr, "Sair", nullptr},
}};

// The result points into kEntries, so it stays valid for the whole run. Null means the id is
// unknown, which the callers report to the client.
const MenuEntry* findEntry(int id) {
    for (const MenuEntry& e : kEntries)
        if (e.id == id) return &e;
    return nullptr;
}

// Only the root has children: every other entry.
std::span<const MenuEntry> childrenOf(const MenuEntry& entry) {
    return entry.id == 0 ? std::span<const MenuEntry>(kEntries).subspan(1) : std::span<const MenuEntry>{};
}

// An empty list of names asks for every property.
bool wanted(std::span<const std::string> names, std::string_view name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The entry's properties that differ from their defaults, as an a{sv}.
void writeProperties(Writer& out, const MenuEntry& entry, std::span<const std::string> names) {
    // The array is written even when nothing goes into it: the separator asked only for "label"
    // gets an empty dictionary.
    out.array("{sv}", [&](Writer& dict) {
        auto text = [&](const char* key, const char* value) {
            if (value && wanted(names, key)) dict.entry(key, "s", [&](Writer& v) { v.string(value); });
        };
        text("type", entry.type);
        text("label", entry.label);
        text("children-display", entry.childrenDisplay);
    });
}

// (ia{sv}av): the entry and its children down to `depth` levels (-1: all).
void writeLayout(Writer& out, const MenuEntry& entry, int depth, std::span<const std::string> names) {
    // With depth 1 the root lists its three entries, and each of those is written with depth 0 and
    // an empty child array. With -1 the children get -2, which never meets the 0 test, and the
    // recursion ends because they have no children of their own.
    out.structure([&](Writer& node) {
        node.int32(entry.id);
        writeProperties(node, entry, names);
        node.array("v", [&](Writer& children) {
            // The array itself is still written, since the signature (ia{sv}av) requires it.
            if (depth == 0) return;
            for (const MenuEntry& child : childrenOf(entry))
                children.variant("(ia{sv}av)", [&](Writer& v) { writeLayout(v, child, depth - 1, names); });
        });
    });
}

// The text Introspect returns. It is kept by hand beside kMethods, so a method added or changed
// there needs the same change here.
constexpr const char* kIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// Must name the same properties as writeMenuProperty. Get and GetAll go by this list and ignore
// that function's result, so a name known only here would be answered without a value.
constexpr std::array<const char*, 4> kMenuProperties{"Version", "TextDirection", "Status", "IconThemePath"};

// Writes one of the menu object's own properties as a variant; false for
// an unknown name.
bool writeMenuProperty(Writer& out, std::string_view name) {
    if (name == "Version") out.variant("u", [](Writer& v) { v.uint32(3); });
    else if (name == "TextDirection") out.variant("s", [](Writer& v) { v.string("ltr"); });
    else if (name == "Status") out.variant("s", [](Writer& v) { v.string("normal"); });
    else if (name == "IconThemePath") out.variant("as", [](Writer& v) { v.strings({}); });
    else return false;
    return true;
}

using MenuEvent = std::pair<int, std::string>;  // (entry id, event id)

// The (id, eventId) pairs of EventGroup's a(isvu) argument.
std::vector<MenuEvent> readEventGroup(DBusMessage* call, bool& ok) {
    // Read with libdbus iterators directly, field by field. The variant and the timestamp that end
    // each struct are not looked at.
    std::vector<MenuEvent> events;
    DBusMessageIter args, array;
    // The element type is known even for an empty array, so an empty group is accepted and gives
    // no events.
    ok = dbus_message_iter_init(call, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY &&
         dbus_message_iter_get_element_type(&args) == DBUS_TYPE_STRUCT;
    if (!ok) return events;
    dbus_message_iter_recurse(&args, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&array, &fields);
        // These values remain when a field has another type. Id 0 is the root, which has no
        // action, and an empty event id is not "clicked", so such an event does nothing.
        dbus_int32_t id = 0;
        const char* eventId = "";
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&fields, &id);
        dbus_message_iter_next(&fields);
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&fields, &eventId);
        // eventId points into the message; the pair takes its own copy, which can outlive the
        // call.
        events.emplace_back(id, eventId);
        dbus_message_iter_next(&array);
    }
    return events;
}

// An entry's property as GetProperty names it; null when it has none by
// that name.
const char* entryProperty(const MenuEntry& entry, std::string_view name) {
    if (name == "label") return entry.label;
    // A direct question gets the default spelled out, while writeProperties leaves it out.
    if (name == "type") return entry.type ? entry.type : "standard";
    if (name == "children-display") return entry.childrenDisplay;
    return nullptr;
}

// What a call comes to: the reply (null when it could not be built, and
// then none is sent) and the menu events it asks for, which run only once
// the reply is out.
struct Outcome {
    // Not explicit, so a handler without events can return its reply message directly.
    Outcome(MessagePtr reply, std::vector<MenuEvent> events = {})
        : reply(std::move(reply)), events(std::move(events)) {}
    MessagePtr reply;
    std::vector<MenuEvent> events;
};

MessagePtr invalidArgs(DBusMessage* call, std::string_view text) {
    return errorReply(call, DBUS_ERROR_INVALID_ARGS, text);
}

Outcome introspect(DBusMessage* call) {
    return methodReturn(call, [](Writer& out) { out.string(kIntrospection); });
}

// org.freedesktop.DBus.Properties.Get(interface, name) on the menu object.
Outcome getMenuProperty(DBusMessage* call) {
    Reader in(call);
    std::string iface, name;
    if (!in.string(iface) || !in.string(name)) return invalidArgs(call, "argumentos inválidos");
    // Only the menu interface has properties here; an empty interface name is refused as well.
    if (iface != kMenuInterface) return errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, iface);
    // Checked before the reply is begun, because writeMenuProperty could no longer turn a started
    // reply into an error.
    if (std::find(kMenuProperties.begin(), kMenuProperties.end(), name) == kMenuProperties.end())
        return errorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
    return methodReturn(call, [&](Writer& out) { writeMenuProperty(out, name); });
}

// org.freedesktop.DBus.Properties.GetAll(interface) on the menu object.
Outcome getAllMenuProperties(DBusMessage* call) {
    std::string iface;
    if (!Reader(call).string(iface)) return invalidArgs(call, "argumentos inválidos");
    if (iface != kMenuInterface) return errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, iface);
    return methodReturn(call, [](Writer& out) {
        out.array("{sv}", [](Writer& dict) {
            // Each dictionary entry is the name followed by its variant; e.string(p) writes the
            // key and hands the writer on for the value.
            for (const char* p : kMenuProperties)
                dict.dictEntry([&](Writer& e) { writeMenuProperty(e.string(p), p); });
        });
    });
}

// GetLayout(parentId, recursionDepth, propertyNames) -> (revision, layout).
Outcome getLayout(DBusMessage* call) {
    Reader in(call);
    std::int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    if (!in.int32(parent) || !in.int32(depth) || !in.strings(names)) return invalidArgs(call, "esperados (iias)");
    // The parent may be any entry, not just the root: parent 1 gives that one entry with an empty
    // child array.
    const MenuEntry* entry = findEntry(parent);
    if (!entry) return invalidArgs(call, "item de menu desconhecido: " + std::to_string(parent));
    return methodReturn(call, [&](Writer& out) {
        out.uint32(kRevision);
        writeLayout(out, *entry, depth, names);
    });
}

// GetGroupProperties(ids, propertyNames): no ids means every entry.
Outcome getGroupProperties(DBusMessage* call) {
    Reader in(call);
    std::vector<std::int32_t> ids;
    std::vector<std::string> names;
    if (!in.int32s(ids) || !in.strings(names)) return invalidArgs(call, "esperados (aias)");
    return methodReturn(call, [&](Writer& out) {
        out.array("(ia{sv})", [&](Writer& list) {
            // Walking kEntries rather than the ids gives menu order, one struct per entry and
            // nothing for unknown ids: [3, 1, 3, 9] yields entries 1 and 3.
            for (const MenuEntry& e : kEntries) {
                if (!ids.empty() && std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
                list.structure([&](Writer& s) { writeProperties(s.int32(e.id), e, names); });
            }
        });
    });
}

// GetProperty(id, name) -> v.
Outcome getEntryProperty(DBusMessage* call) {
    Reader in(call);
    std::int32_t id = 0;
    std::string name;
    const MenuEntry* entry = nullptr;
    // The lookup runs only after both arguments were read, and past this test entry is not null.
    if (!in.int32(id) || !in.string(name) || !(entry = findEntry(id)))
        return invalidArgs(call, "item de menu desconhecido");
    const char* value = entryProperty(*entry, name);
    // An entry that lacks the property is an error, not an empty value: asking the separator for
    // "label" ends here.
    if (!value) return errorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
    return methodReturn(call, [&](Writer& out) { out.variant("s", [&](Writer& v) { v.string(value); }); });
}

// Event(id, eventId, data, timestamp): the event runs after the empty reply.
Outcome menuEvent(DBusMessage* call) {
    Reader in(call);
    std::int32_t id = 0;
    std::string eventId;
    // data and timestamp are not read, so a call that lacks them is still accepted. An unknown id
    // fails the whole call, unlike in EventGroup, which lists it in the reply.
    if (!in.int32(id) || !in.string(eventId) || !findEntry(id)) return invalidArgs(call, "evento de menu inválido");
    return {methodReturn(call, [](Writer&) {}), {{id, eventId}}};
}

// EventGroup(events) -> the ids of unknown entries; the known ones' events
// run after the reply.
Outcome menuEventGroup(DBusMessage* call) {
    bool ok = false;
    std::vector<MenuEvent> events = readEventGroup(call, ok);
    if (!ok) return invalidArgs(call, "esperado a(isvu)");
    // Built before events is moved from below, because the writer reads it. For events on ids 1
    // and 9 the reply holds 9.
    MessagePtr reply = methodReturn(call, [&](Writer& out) {
        out.array("i", [&](Writer& unknown) {
            for (const auto& [id, eventId] : events)
                if (!findEntry(id)) unknown.int32(id);
        });
    });
    // Events with unknown ids go along too; DBusMenu::event looks each id up again and drops
    // those.
    return {std::move(reply), std::move(events)};
}

// AboutToShow(id) -> needUpdate: never, the menu does not change.
Outcome aboutToShow(DBusMessage* call) {
    std::int32_t id = 0;
    // The id is read only to refuse unknown entries; the answer is the same for all known ones.
    if (!Reader(call).int32(id) || !findEntry(id)) return invalidArgs(call, "item de menu desconhecido");
    return methodReturn(call, [](Writer& out) { out.boolean(false); });
}

// AboutToShowGroup(ids) -> (updatesNeeded: none, idErrors: the unknown ids).
Outcome aboutToShowGroup(DBusMessage* call) {
    std::vector<std::int32_t> ids;
    if (!Reader(call).int32s(ids)) return invalidArgs(call, "esperado ai");
    return methodReturn(call, [&](Writer& out) {
        // Both arrays have to be in the reply, even empty, to match its two-part signature.
        out.array("i", [](Writer&) {});
        out.array("i", [&](Writer& unknown) {
            for (std::int32_t id : ids)
                if (!findEntry(id)) unknown.int32(id);
        });
    });
}

// One row of the dispatch table; a call must match both interface and member to reach the handler.
struct Method {
    std::string_view interface;
    std::string_view member;
    Outcome (*handle)(DBusMessage* call);
};

constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The methods the menu object answers.
constexpr std::array<Method, 10> kMethods{{
    {kIntrospectableInterface, "Introspect", introspect},
    {kPropertiesInterface, "Get", getMenuProperty},
    {kPropertiesInterface, "GetAll", getAllMenuProperties},
    {kMenuInterface, "GetLayout", getLayout},
    {kMenuInterface, "GetGroupProperties", getGroupProperties},
    {kMenuInterface, "GetProperty", getEntryProperty},
    {kMenuInterface, "Event", menuEvent},
    {kMenuInterface, "EventGroup", menuEventGroup},
    {kMenuInterface, "AboutToShow", aboutToShow},
    {kMenuInterface, "AboutToShowGroup", aboutToShowGroup},
}};

// The entry of kMethods that answers `call`; null for any other method.
// A call that names no interface means the menu's own.
const Method* findMethod(DBusMessage* call) {
    // D-Bus lets a method call leave out its interface, and libdbus then returns null, which must
    // not become a string_view.
    const char* named = dbus_message_get_interface(call);
    const std::string_view iface = named ? named : kMenuInterface;
    // A method call always carries a member, so this is not null as long as handleCall has checked
    // the message type first.
    const std::string_view member = dbus_message_get_member(call);
    for (const Method& method : kMethods)
        if (method.interface == iface && method.member == member) return &method;
    return nullptr;
}

}  // namespace

DBusMenu::DBusMenu(DBusConnection* connection, std::function<void()> openDashboard, std::function<void()> quit)
    : connection_(connection), openDashboard_(std::move(openDashboard)), quit_(std::move(quit)) {}

// Registers this object as the handler for kMenuPath. libdbus keeps the raw `this` pointer, so the
// object must not move or go away while the path is registered.
Error DBusMenu::install() {
    static const DBusObjectPathVTable vtable{nullptr, onCall, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection_, kMenuPath, &vtable, this))
        return Error::message("não foi possível publicar o menu da bandeja no barramento");
    return {};
}

// The C callback libdbus calls; `self` is the pointer given to install().
DBusHandlerResult DBusMenu::onCall(DBusConnection*, DBusMessage* message, void* self) {
    return static_cast<DBusMenu*>(self)->handleCall(message);
}

// Returns whether the id exists, not whether anything ran: a click on the separator or the root is
// true without any action.
bool DBusMenu::event(int id, std::string_view eventId) {
    if (!findEntry(id)) return false;
    if (eventId != "clicked") return true;  // hovered, opened, closed: nothing to do
    // An empty function is skipped, so either action may be left unset.
    if (id == kOpenId && openDashboard_) guarded(openDashboard_);
    if (id == kQuitId && quit_) guarded(quit_);
    return true;
}

DBusHandlerResult DBusMenu::handleCall(DBusMessage* call) {
    // Signals and replies are left to other handlers.
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const Method* method = findMethod(call);
    if (!method) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;  // libdbus answers UnknownMethod
    Outcome outcome = method->handle(call);
    // Answer first: an action may end the program.
    send(connection_, std::move(outcome.reply));
    // The events hold their own strings, so running them does not depend on the call message. They
    // run in the order the client listed them, and the result of event() is not needed because the
    // reply already names unknown ids.
    for (const auto& [id, eventId] : outcome.events) event(id, eventId);
    // Also returned when the handler answered with an error, since the call has then been dealt
    // with and libdbus must not answer it again.
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace corvane::monitor::desktop
