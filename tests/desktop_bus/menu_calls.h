// The arguments a panel sends to an item's dbusmenu: GetLayout of the whole
// menu, and Event or EventGroup for clicks on entries.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <utility>
#include <vector>

namespace corvane::testing {

// Each call adds one argument after those already in the message, so the order of calls is the
// order of arguments. libdbus takes the address of the value, and DBUS_TYPE_INVALID ends the list.
inline void appendInt(DBusMessage* m, dbus_int32_t value) {
    dbus_message_append_args(m, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
}
// For a string libdbus wants the address of the char pointer, not the pointer itself.
inline void appendText(DBusMessage* m, const char* text) {
    dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
}

// GetLayout(0, -1, []): every entry with every property.
inline void wholeLayout(DBusMessage* m) {
    appendInt(m, 0);
    // A depth of -1 asks for the whole tree below the root entry 0.
    appendInt(m, -1);
    DBusMessageIter it, names;
    dbus_message_iter_init_append(m, &it);
    // Opened and closed with nothing inside, because the empty list must still be there for the
    // signature to be "iias".
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&it, &names);
}

// Event(id, eventId, <int 0>, timestamp) as a panel sends it on a click.
inline std::function<void(DBusMessage*)> menuEvent(int id, const char* eventId) {
    // The pointer is captured but not the text, so eventId must stay valid until the call is made;
    // string literals do.
    return [=](DBusMessage* m) {
        appendInt(m, id);
        appendText(m, eventId);
        DBusMessageIter it, variant;
        // Continues after the two arguments appended above.
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &variant);
        dbus_int32_t zero = 0;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
        // The variant must be closed before anything more is appended to its parent. With the
        // timestamp the signature becomes "isvu".
        dbus_message_iter_close_container(&it, &variant);
        dbus_uint32_t timestamp = 0;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &timestamp);
    };
}

// EventGroup([(id, eventId, <int 0>, timestamp)...]): several events in one call.
inline std::function<void(DBusMessage*)> menuEventGroup(std::vector<std::pair<int, const char*>> events) {
    return [=](DBusMessage* m) {
        DBusMessageIter it, array;
        dbus_message_iter_init_append(m, &it);
        // The element signature is given up front and each struct below must match it; with no
        // events the result is still a valid empty array.
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(isvu)", &array);
        for (const auto& [id, eventId] : events) {
            DBusMessageIter event, variant;
            // A struct takes no signature here: its fields are checked against the array's
            // "(isvu)".
            dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &event);
            dbus_int32_t entry = id;
            dbus_message_iter_append_basic(&event, DBUS_TYPE_INT32, &entry);
            dbus_message_iter_append_basic(&event, DBUS_TYPE_STRING, &eventId);
            dbus_message_iter_open_container(&event, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_int32_t zero = 0;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
            dbus_message_iter_close_container(&event, &variant);
            dbus_uint32_t timestamp = 0;
            dbus_message_iter_append_basic(&event, DBUS_TYPE_UINT32, &timestamp);
            // Containers close from the inside out: the variant, then this struct, then the array
            // after the loop.
            dbus_message_iter_close_container(&array, &event);
        }
        dbus_message_iter_close_container(&it, &array);
    };
}

}  // namespace corvane::testing
