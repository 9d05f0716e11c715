#include "monitor/desktop/bus_connection.h"

#include "monitor/desktop/dbus_message.h"
#include "monitor/desktop/external_auth.h"

// libdbus-1.a refers to systemd's socket activation (used only by a bus that
// listens), and Debian ships no static libsystemd. We only connect as a
// client, so these are never reached: they say no descriptors were passed.
// They live here, beside the code that pulls libdbus's transports in, so that
// the linker has them when it reads the archive.
extern "C" {
int sd_listen_fds(int) { return 0; }
int sd_is_socket(int, int, int, int) { return 0; }
}

namespace corvane::monitor::desktop {

Expected<DBusConnection*> connectBus(const BusAddress& bus, std::chrono::milliseconds timeout) {
    if (Error e = checkExternalAuth(bus, timeout)) return fail(e);
    BusError error;
    DBusConnection* connection = dbus_connection_open_private(bus.address.c_str(), &error.error);
    if (!connection) return fail(error.toError("barramento de sessão"));
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!dbus_bus_register(connection, &error.error)) {
        Error e = error.toError("barramento de sessão");
        closeBus(connection);
        return fail(e);
    }
    return connection;
}

void closeBus(DBusConnection* connection) {
    if (!connection) return;
    if (dbus_connection_get_is_connected(connection)) dbus_connection_flush(connection);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

}  // namespace corvane::monitor::desktop
