// A D-Bus message's arguments as JSON, so that tests can look into nested
// values (pixmaps, tooltips, menu layouts, hints) with plain indexing:
// strings and object paths become strings, numbers and booleans stay so,
// structs and arrays become arrays, a dictionary with text keys an object,
// and a variant its content.
#pragma once

#include <dbus/dbus.h>

#include <nlohmann/json.hpp>

namespace corvane::testing {

nlohmann::json argumentsToJson(DBusMessage* message);

}  // namespace corvane::testing
