// Our own private connection to the session bus.
#pragma once

#include <dbus/dbus.h>

#include <chrono>

#include "common/error.h"
#include "monitor/desktop/bus_address.h"

namespace corvane::monitor::desktop {

// Checks that the bus takes EXTERNAL authentication, connects and says
// Hello. Fails with the reason (in Portuguese, for the log). The caller
// owns the connection and ends it with closeBus().
Expected<DBusConnection*> connectBus(const BusAddress& bus, std::chrono::milliseconds timeout);

// Sends what is still queued, closes and releases the connection.
void closeBus(DBusConnection* connection);

}  // namespace corvane::monitor::desktop
