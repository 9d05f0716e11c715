// Asks the bus, on a connection of its own, whether it accepts EXTERNAL
// authentication (the kernel vouches for our user id). libdbus would fall
// back to the cookie mechanism, which reads the user database: a static
// program must not go there, so a bus that refuses EXTERNAL is not used.
#pragma once

#include <chrono>

#include "common/error.h"
#include "monitor/desktop/bus_address.h"

namespace corvane::monitor::desktop {

// Success when the bus answers OK to EXTERNAL; otherwise why not (the socket
// cannot be reached, the bus refused, or no answer within `timeout`).
Error checkExternalAuth(const BusAddress& bus, std::chrono::milliseconds timeout);

}  // namespace corvane::monitor::desktop
