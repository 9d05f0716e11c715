/*
 * Drives one libdbus connection from a poll loop. libdbus reports its descriptors and timers
 * through the static callbacks, which keep watches_ and timers_ up to date, and runOnce turns
 * those lists into a single poll call and hands the results back. Handling a watch or timer can
 * call the same callbacks again, so runOnce works from copies of the lists and looks each item up
 * again before using it.
 */
#include "monitor/desktop/bus_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace corvane::monitor::desktop {

// libdbus calls the add functions at once for watches and timeouts it already has, and keeps
// `this`, so the loop must stay at its address until detach().
BusLoop::BusLoop(DBusConnection* connection) : connection_(connection) {
    dbus_connection_set_watch_functions(connection_, addWatch, removeWatch, toggleWatch, this, nullptr);
    dbus_connection_set_timeout_functions(connection_, addTimeout, removeTimeout, toggleTimeout, this, nullptr);
}

// Replacing the functions makes libdbus call the old remove functions for what it had added, which
// empties both lists. A second call does nothing, so the destructor may follow an explicit
// detach().
void BusLoop::detach() {
    if (!connection_) return;
    dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    connection_ = nullptr;
}

BusLoop::~BusLoop() { detach(); }

dbus_bool_t BusLoop::addWatch(DBusWatch* watch, void* self) {
    static_cast<BusLoop*>(self)->watches_.push_back(watch);
    return TRUE;
}

void BusLoop::removeWatch(DBusWatch* watch, void* self) { std::erase(static_cast<BusLoop*>(self)->watches_, watch); }

// Whether a watch is enabled is asked afresh before every poll.
void BusLoop::toggleWatch(DBusWatch*, void*) {}

// A disabled timeout is not stored; toggleTimeout arms it once libdbus enables it.
dbus_bool_t BusLoop::addTimeout(DBusTimeout* timeout, void* self) {
    if (dbus_timeout_get_enabled(timeout)) static_cast<BusLoop*>(self)->armTimer(timeout);
    return TRUE;
}

void BusLoop::removeTimeout(DBusTimeout* timeout, void* self) { static_cast<BusLoop*>(self)->disarmTimer(timeout); }

void BusLoop::toggleTimeout(DBusTimeout* timeout, void* self) {
    auto* loop = static_cast<BusLoop*>(self);
    if (dbus_timeout_get_enabled(timeout)) {
        loop->armTimer(timeout);
    } else {
        loop->disarmTimer(timeout);
    }
}

void BusLoop::armTimer(DBusTimeout* timeout) {
    // Keeps at most one entry per timeout, so enabling it again restarts the wait with its current
    // interval.
    disarmTimer(timeout);
    timers_.push_back({timeout, Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout))});
}

void BusLoop::disarmTimer(DBusTimeout* timeout) {
    std::erase_if(timers_, [&](const Timer& t) { return t.timeout == timeout; });
}

bool BusLoop::watching(DBusWatch* watch) const {
    return std::find(watches_.begin(), watches_.end(), watch) != watches_.end();
}

void BusLoop::dispatchAll() {
    // Each call dispatches at most one message. connection_ is tested every time round because a
    // message handler may call detach().
    while (connection_ && dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

void BusLoop::runOnce(int wakeFd, std::chrono::milliseconds wait) {
    // Messages already read into libdbus's queue no longer make the socket readable, so poll could
    // sleep while they wait.
    dispatchAll();

    // The wake descriptor takes slot 0, so polled[i] belongs to fds[i + 1].
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
    std::vector<DBusWatch*> polled;
    for (DBusWatch* watch : watches_) {
        if (!dbus_watch_get_enabled(watch)) continue;
        const unsigned flags = dbus_watch_get_flags(watch);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
        fds.push_back({dbus_watch_get_unix_fd(watch), events, 0});
        polled.push_back(watch);
    }

    auto now = Clock::now();
    long long waitMs = wait.count() < 0 ? -1 : wait.count();
    for (const Timer& timer : timers_) {
        // Rounded up, since 0.4 ms cut down to 0 would make poll return at once, again and again,
        // until the timer is due. An overdue timer counts as 0.
        const auto left = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count());
        if (waitMs < 0 || left < waitMs) waitMs = left;
    }
    // The cap keeps the value within an int; -1 passes through and means no limit.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(waitMs, 1 << 30)));
    // An interrupted poll still goes on to the timers; any other failure ends this round.
    if (n < 0 && errno != EINTR) return;

    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) {
        const short revents = fds[i + 1].revents;
        if (!revents || !watching(polled[i])) continue;  // an earlier handle may have removed it
        unsigned flags = 0;
        if (revents & POLLIN) flags |= DBUS_WATCH_READABLE;
        if (revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
        if (revents & POLLERR) flags |= DBUS_WATCH_ERROR;
        if (revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
        dbus_watch_handle(polled[i], flags);
    }

    now = Clock::now();
    // Collected first, because a handler may arm or disarm timers and so change timers_ during the
    // walk.
    std::vector<DBusTimeout*> expired;
    for (const Timer& timer : timers_)
        if (timer.due <= now) expired.push_back(timer.timeout);
    for (DBusTimeout* timeout : expired) {
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.timeout == timeout; });
        // An earlier handler in this round may have removed or disabled this timeout.
        if (it == timers_.end()) continue;
        // libdbus timers repeat until removed or disabled.
        it->due = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        // Called after the new due time is set, since the handler may change timers_ and leave
        // `it` dangling.
        dbus_timeout_handle(timeout);
    }

    dispatchAll();
}

}  // namespace corvane::monitor::desktop
