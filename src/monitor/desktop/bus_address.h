// Which session bus to talk to. Only a local unix socket will do: the TCP
// transports and the cookie authentication would reach code (name and user
// look-ups) that a static program cannot run safely.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::monitor::desktop {

struct BusAddress {
    std::string address;  // the one entry handed to libdbus, as it was written
    std::string socket;   // the socket's path, or its abstract name
    bool abstract = false;
};

// The first entry of a D-Bus address list ("a;b;...") that connects to a
// unix socket (unix:path=... or unix:abstract=...). Fails when there is
// none, naming the address.
Expected<BusAddress> parseBusAddress(std::string_view addresses);

// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a
// socket. Fails with "nenhum barramento de sessão" when neither is there.
Expected<BusAddress> sessionBusAddress();

}  // namespace corvane::monitor::desktop
