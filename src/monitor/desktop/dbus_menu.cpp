#include "monitor/desktop/dbus_menu.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "monitor/desktop/dbus_message.h"

namespace corvane::monitor::desktop {
namespace {

constexpr std::uint32_t kRevision = 1;
constexpr int kOpenId = 1;
constexpr int kQuitId = 3;

struct MenuEntry {
    int id;
    const char* type;             // nullptr: "standard"
    const char* label;            // nullptr: none
    const char* childrenDisplay;  // "submenu" on the root
};

constexpr std::array<MenuEntry, 4> kEntries{{
    {0, nullptr, nullptr, "submenu"},
    {kOpenId, nullptr, "Abrir painel", nullptr},
    {2, "separator", nullptr, nullptr},
    {kQuitId, nullptr, "Sair", nullptr},
}};

const MenuEntry* findEntry(int id) {
    for (const MenuEntry& e : kEntries)
        if (e.id == id) return &e;
    return nullptr;
}

// Only the root has children: every other entry.
std::span<const MenuEntry> childrenOf(const MenuEntry& entry) {
    return entry.id == 0 ? std::span<const MenuEntry>(kEntries).subspan(1) : std::span<const MenuEntry>{};
}

bool wanted(std::span<const std::string> names, std::string_view name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The entry's properties that differ from their defaults, as an a{sv}.
void writeProperties(Writer& out, const MenuEntry& entry, std::span<const std::string> names) {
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
    out.structure([&](Writer& node) {
        node.int32(entry.id);
        writeProperties(node, entry, names);
        node.array("v", [&](Writer& children) {
            if (depth == 0) return;
            for (const MenuEntry& child : childrenOf(entry))
                children.variant("(ia{sv}av)", [&](Writer& v) { writeLayout(v, child, depth - 1, names); });
        });
    });
}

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

// The (id, eventId) pairs of EventGroup's a(isvu) argument.
std::vector<std::pair<int, std::string>> readEventGroup(DBusMessage* call, bool& ok) {
    std::vector<std::pair<int, std::string>> events;
    DBusMessageIter args, array;
    ok = dbus_message_iter_init(call, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY &&
         dbus_message_iter_get_element_type(&args) == DBUS_TYPE_STRUCT;
    if (!ok) return events;
    dbus_message_iter_recurse(&args, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&array, &fields);
        dbus_int32_t id = 0;
        const char* eventId = "";
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&fields, &id);
        dbus_message_iter_next(&fields);
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&fields, &eventId);
        events.emplace_back(id, eventId);
        dbus_message_iter_next(&array);
    }
    return events;
}

}  // namespace

DBusMenu::DBusMenu(DBusConnection* connection, std::function<void()> openDashboard, std::function<void()> quit)
    : connection_(connection), openDashboard_(std::move(openDashboard)), quit_(std::move(quit)) {}

Error DBusMenu::install() {
    static const DBusObjectPathVTable vtable{nullptr, onCall, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection_, kMenuPath, &vtable, this))
        return Error::message("não foi possível publicar o menu da bandeja no barramento");
    return {};
}

DBusHandlerResult DBusMenu::onCall(DBusConnection*, DBusMessage* message, void* self) {
    return static_cast<DBusMenu*>(self)->handleCall(message);
}

bool DBusMenu::event(int id, std::string_view eventId) {
    if (!findEntry(id)) return false;
    if (eventId != "clicked") return true;  // hovered, opened, closed: nothing to do
    if (id == kOpenId && openDashboard_) guarded(openDashboard_);
    if (id == kQuitId && quit_) guarded(quit_);
    return true;
}

DBusHandlerResult DBusMenu::handleCall(DBusMessage* call) {
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interfaceName = dbus_message_get_interface(call);
    const std::string_view iface = interfaceName ? interfaceName : "";
    const std::string_view member = dbus_message_get_member(call);
    const bool menuCall = iface.empty() || iface == kMenuInterface;
    MessagePtr reply;
    auto invalid = [&](std::string_view text) { reply = errorReply(call, DBUS_ERROR_INVALID_ARGS, text); };
    auto answer = [&](auto&& fill) {
        reply.reset(dbus_message_new_method_return(call));
        if (!reply) return;
        Writer out(reply.get());
        fill(out);
        if (!out.ok()) reply.reset();
    };

    if (iface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        answer([](Writer& out) { out.string(kIntrospection); });
    } else if (iface == "org.freedesktop.DBus.Properties" && (member == "Get" || member == "GetAll")) {
        Reader in(call);
        std::string ifaceArg, name;
        if (!in.string(ifaceArg) || (member == "Get" && !in.string(name))) {
            invalid("argumentos inválidos");
        } else if (ifaceArg != kMenuInterface) {
            reply = errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, ifaceArg);
        } else if (member == "GetAll") {
            answer([](Writer& out) {
                out.array("{sv}", [](Writer& dict) {
                    for (const char* p : kMenuProperties)
                        dict.dictEntry([&](Writer& e) { writeMenuProperty(e.string(p), p); });
                });
            });
        } else if (std::find(kMenuProperties.begin(), kMenuProperties.end(), name) == kMenuProperties.end()) {
            reply = errorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
        } else {
            answer([&](Writer& out) { writeMenuProperty(out, name); });
        }
    } else if (menuCall && member == "GetLayout") {
        Reader in(call);
        std::int32_t parent = 0, depth = -1;
        std::vector<std::string> names;
        const MenuEntry* entry = nullptr;
        if (!in.int32(parent) || !in.int32(depth) || !in.strings(names)) {
            invalid("esperados (iias)");
        } else if (!(entry = findEntry(parent))) {
            invalid("item de menu desconhecido: " + std::to_string(parent));
        } else {
            answer([&](Writer& out) {
                out.uint32(kRevision);
                writeLayout(out, *entry, depth, names);
            });
        }
    } else if (menuCall && member == "GetGroupProperties") {
        Reader in(call);
        std::vector<std::int32_t> ids;
        std::vector<std::string> names;
        if (!in.int32s(ids) || !in.strings(names)) {
            invalid("esperados (aias)");
        } else {
            answer([&](Writer& out) {
                out.array("(ia{sv})", [&](Writer& list) {
                    for (const MenuEntry& e : kEntries) {
                        if (!ids.empty() && std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
                        list.structure([&](Writer& s) { writeProperties(s.int32(e.id), e, names); });
                    }
                });
            });
        }
    } else if (menuCall && member == "GetProperty") {
        Reader in(call);
        std::int32_t id = 0;
        std::string name;
        const MenuEntry* entry = nullptr;
        if (!in.int32(id) || !in.string(name) || !(entry = findEntry(id))) {
            invalid("item de menu desconhecido");
        } else {
            const char* value = name == "label" ? entry->label
                                : name == "type" ? (entry->type ? entry->type : "standard")
                                : name == "children-display" ? entry->childrenDisplay
                                                             : nullptr;
            if (!value) {
                reply = errorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
            } else {
                answer([&](Writer& out) { out.variant("s", [&](Writer& v) { v.string(value); }); });
            }
        }
    } else if (menuCall && member == "Event") {
        Reader in(call);
        std::int32_t id = 0;
        std::string eventId;
        if (!in.int32(id) || !in.string(eventId) || !findEntry(id)) {
            invalid("evento de menu inválido");
        } else {
            // Answer first: the action may end the program.
            send(connection_, MessagePtr(dbus_message_new_method_return(call)));
            event(id, eventId);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    } else if (menuCall && member == "EventGroup") {
        bool ok = false;
        const auto events = readEventGroup(call, ok);
        if (!ok) {
            invalid("esperado a(isvu)");
        } else {
            std::vector<std::int32_t> unknown;
            for (const auto& [id, eventId] : events)
                if (!findEntry(id)) unknown.push_back(id);
            answer([&](Writer& out) {
                out.array("i", [&](Writer& a) {
                    for (std::int32_t id : unknown) a.int32(id);
                });
            });
            send(connection_, std::move(reply));
            for (const auto& [id, eventId] : events) event(id, eventId);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    } else if (menuCall && member == "AboutToShow") {
        std::int32_t id = 0;
        if (!Reader(call).int32(id) || !findEntry(id)) {
            invalid("item de menu desconhecido");
        } else {
            answer([](Writer& out) { out.boolean(false); });
        }
    } else if (menuCall && member == "AboutToShowGroup") {
        std::vector<std::int32_t> ids;
        if (!Reader(call).int32s(ids)) {
            invalid("esperado ai");
        } else {
            answer([&](Writer& out) {
                out.array("i", [](Writer&) {});
                out.array("i", [&](Writer& a) {
                    for (std::int32_t id : ids)
                        if (!findEntry(id)) a.int32(id);
                });
            });
        }
    } else {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    send(connection_, std::move(reply));
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace corvane::monitor::desktop
