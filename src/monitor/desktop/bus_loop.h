// The bus thread's own poll loop for one libdbus connection: it watches the
// connection's sockets and timers as libdbus asks, plus a wake-up descriptor
// through which other threads hand work over.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <vector>

namespace corvane::monitor::desktop {

class BusLoop {
public:
    // Becomes `connection`'s watch and timeout handler.
    explicit BusLoop(DBusConnection* connection);
    // Hands the watches back; call before the connection goes away.
    void detach();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Dispatches what has arrived, waits up to `wait` (without limit when
    // negative) for bus traffic, a libdbus timer or `wakeFd` to become
    // readable (its readiness is left for the caller), and handles and
    // dispatches what came.
    void runOnce(int wakeFd, std::chrono::milliseconds wait);

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        DBusTimeout* timeout;
        Clock::time_point due;
    };

    static dbus_bool_t addWatch(DBusWatch* watch, void* self);
    static void removeWatch(DBusWatch* watch, void* self);
    static void toggleWatch(DBusWatch* watch, void* self);
    static dbus_bool_t addTimeout(DBusTimeout* timeout, void* self);
    static void removeTimeout(DBusTimeout* timeout, void* self);
    static void toggleTimeout(DBusTimeout* timeout, void* self);

    void dispatchAll();
    bool watching(DBusWatch* watch) const;
    void armTimer(DBusTimeout* timeout);
    void disarmTimer(DBusTimeout* timeout);

    DBusConnection* connection_;
    std::vector<DBusWatch*> watches_;
    std::vector<Timer> timers_;
};

}  // namespace corvane::monitor::desktop
