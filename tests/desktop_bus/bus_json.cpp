/*
 * Walks a D-Bus message's arguments with libdbus iterators and builds a JSON array with one
 * element per argument. valueToJson converts basic values itself and hands containers to
 * containerToJson, which calls it back for each member, so nesting is followed to any depth the
 * message has.
 */
#include "bus_json.h"

namespace corvane::testing {
namespace {

nlohmann::json valueToJson(DBusMessageIter* it);

nlohmann::json containerToJson(DBusMessageIter* it) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    const int type = dbus_message_iter_get_arg_type(it);
    // A variant holds exactly one value, which is returned without a wrapper: a variant of int32 5
    // becomes 5, not [5].
    if (type == DBUS_TYPE_VARIANT) return valueToJson(&inner);
    // The element type comes from the array's own signature, so an empty dictionary still becomes
    // {} and not [].
    const bool dict = type == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(it) == DBUS_TYPE_DICT_ENTRY;
    nlohmann::json out = dict ? nlohmann::json::object() : nlohmann::json::array();
    while (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INVALID) {
        if (dict) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&inner, &entry);
            nlohmann::json key = valueToJson(&entry);
            // A dict entry is a key followed by its value; without this step the key would be
            // stored as its own value.
            dbus_message_iter_next(&entry);
            // JSON object keys must be text, so a numeric key 5 is stored under "5". A repeated
            // key keeps the last value.
            out[key.is_string() ? key.get<std::string>() : key.dump()] = valueToJson(&entry);
        } else {
            out.push_back(valueToJson(&inner));
        }
        dbus_message_iter_next(&inner);
    }
    return out;
}

nlohmann::json valueToJson(DBusMessageIter* it) {
    DBusBasicValue v{};
    switch (dbus_message_iter_get_arg_type(it)) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE:
            dbus_message_iter_get_basic(it, &v);
            // The text belongs to the message; the copy lets the JSON outlive it.
            return std::string(v.str);
        // libdbus stores booleans as 32-bit integers; the comparison makes this a JSON true or
        // false instead of a number.
        case DBUS_TYPE_BOOLEAN: dbus_message_iter_get_basic(it, &v); return v.bool_val != 0;
        case DBUS_TYPE_BYTE: dbus_message_iter_get_basic(it, &v); return v.byt;
        case DBUS_TYPE_INT16: dbus_message_iter_get_basic(it, &v); return v.i16;
        case DBUS_TYPE_UINT16: dbus_message_iter_get_basic(it, &v); return v.u16;
        case DBUS_TYPE_INT32: dbus_message_iter_get_basic(it, &v); return v.i32;
        case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(it, &v); return v.u32;
        case DBUS_TYPE_INT64: dbus_message_iter_get_basic(it, &v); return v.i64;
        case DBUS_TYPE_UINT64: dbus_message_iter_get_basic(it, &v); return v.u64;
        case DBUS_TYPE_DOUBLE: dbus_message_iter_get_basic(it, &v); return v.dbl;
        case DBUS_TYPE_ARRAY:
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_VARIANT:
        case DBUS_TYPE_DICT_ENTRY: return containerToJson(it);
        default: return nullptr;
    }
}

}  // namespace

nlohmann::json argumentsToJson(DBusMessage* message) {
    nlohmann::json out = nlohmann::json::array();
    DBusMessageIter it;
    // False means the message has no arguments. The loop below runs at least once, so without this
    // return it would add a null.
    if (!dbus_message_iter_init(message, &it)) return out;
    do {
        out.push_back(valueToJson(&it));
    } while (dbus_message_iter_next(&it));
    return out;
}

}  // namespace corvane::testing
