/*
 * Runs the desktop integration on one thread that owns the bus connection, the tray item, the
 * notifier and the policy. Public methods queue jobs under a mutex and wake that thread through an
 * eventfd; its loop runs the jobs, sends the notifications that are due and then waits for bus
 * traffic, a wake or the next due time. start() blocks until the thread reports that setup
 * succeeded or failed. stop() refuses further jobs, lets the accepted ones run and joins the
 * thread.
 */
#include "monitor/desktop/desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/desktop/bus_address.h"
#include "monitor/desktop/bus_connection.h"
#include "monitor/desktop/bus_loop.h"
#include "monitor/desktop/dbus_menu.h"
#include "monitor/desktop/dbus_message.h"
#include "monitor/desktop/desktop_notifier.h"
#include "monitor/desktop/status_notifier_item.h"

namespace corvane::monitor::desktop {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 5s;
// How long stop() waits for notifications already on their way.
constexpr auto kFlushLimit = 1s;
// A bound on one wait, so that a change of the wall clock cannot hold a
// notification back for long.
constexpr auto kLongestWait = 60s;

}  // namespace

struct Desktop::Impl {
    DesktopOptions options;
    BusAddress bus;
    int wakeFd = -1;
    std::thread thread;
    // Written on the desktop thread and read by trayShown() from other threads, hence atomic.
    std::atomic<bool> shown{false};

    std::mutex mutex;  // guards the two below
    std::vector<std::function<void()>> work;
    bool stopping = false;

    // Used on the desktop thread only.
    NotificationPolicy policy;
    // These two point at locals of run(). They are null before setup is done, after the bus is
    // lost and during shutdown, so jobs test them before use.
    StatusNotifierItem* item = nullptr;
    DesktopNotifier* notifier = nullptr;

    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Checking `stopping` and queueing under one lock means a job is either accepted before the
    // stop and still run, or dropped.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            work.push_back(std::move(job));
        }
        wake();
    }

    // Adds 1 to the eventfd's counter. Several wakes before the next read merge into one, which is
    // enough because runWork() takes the whole queue.
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void clearWake() const {
        std::uint64_t count = 0;
        (void)!::read(wakeFd, &count, sizeof count);
    }

    // Runs the queued work; false once stop() was asked.
    bool runWork() {
        // The queue is swapped out and run without the lock, so a job may itself post() without
        // deadlocking, and callers are not held up by slow jobs.
        std::vector<std::function<void()>> jobs;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            jobs.swap(work);
            stop = stopping;
        }
        for (auto& job : jobs) job();
        return !stop;
    }

    void openDashboard(const std::string& deviceId) const {
        if (options.openDashboard) guarded([&] { options.openDashboard(deviceId); });
    }

    void quit() const {
        if (options.quit) guarded(options.quit);
    }

    void sendDue() {
        if (!notifier) return;
        for (const Notification& n : policy.due(WallClock::now())) notifier->send(n);
    }

    // Gives -1ms when nothing is scheduled. Rounding up matters: with 0.4 ms left, rounding down
    // would give 0 and spin until the time came. An overdue entry gives 0, and one three minutes
    // away gives 60 s, after which the wait is worked out afresh.
    std::chrono::milliseconds nextWait() const {
        const auto due = policy.nextDue();
        if (!due) return -1ms;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - WallClock::now());
        return std::clamp<std::chrono::milliseconds>(left, 0ms, kLongestWait);
    }

    void run(std::promise<Error>& started);
    void serve(DBusConnection* connection, BusLoop& loop);
    void idleUntilStopped();
};

// Each path sets `started` once, because start() is blocked on it. The failure paths close the
// connection before reporting.
void Desktop::Impl::run(std::promise<Error>& started) {
    auto connected = connectBus(bus, kConnectTimeout);
    if (!connected) {
        started.set_value(connected.error());
        return;
    }
    DBusConnection* connection = *connected;
    BusLoop loop(connection);
    DBusMenu menu(connection, [this] { openDashboard(""); }, [this] { quit(); });
    StatusNotifierItem trayItem(connection, kMenuPath, [this] { openDashboard(""); },
                                [this](bool registered) { shown = registered; });
    DesktopNotifier desktopNotifier(connection, [this](const std::string& id) { openDashboard(id); });

    Error failure;
    if (options.tray) {
        failure = menu.install();
        if (!failure) failure = trayItem.install();
    }
    if (!failure) failure = desktopNotifier.install();
    if (failure) {
        loop.detach();
        closeBus(connection);
        started.set_value(failure);
        return;
    }
    if (options.tray) item = &trayItem;
    notifier = &desktopNotifier;
    // start() may return as soon as this is set, and the promise lives on its stack, so `started`
    // must not be touched afterwards.
    started.set_value({});

    serve(connection, loop);

    // Pending calls are completed while the connection closes: their
    // handlers still find the objects above.
    item = nullptr;
    notifier = nullptr;
    shown = false;
    loop.detach();
    closeBus(connection);
}

void Desktop::Impl::serve(DBusConnection* connection, BusLoop& loop) {
    for (;;) {
        // Cleared before the queue is taken: a job posted in between leaves the eventfd readable
        // and the next wait returns at once. The other order could swallow that wake and leave the
        // job waiting.
        clearWake();
        const bool running = runWork();
        // Comes after runWork() so that an alert queued in this pass can go out in it, and before
        // the break so that due notifications are still sent on stopping.
        sendDue();
        if (!running) break;
        if (!dbus_connection_get_is_connected(connection)) {
            // The session bus went away (the session is ending): nothing is
            // shown any more, and the agent carries on without.
            shown = false;
            item = nullptr;
            notifier = nullptr;
            idleUntilStopped();
            return;
        }
        loop.runOnce(wakeFd, nextWait());
    }
    // A notification needs two replies in turn, so the loop must keep dispatching for the second
    // call to be made at all. Slices of 50 ms let the limit be checked again, on a clock that does
    // not jump.
    const auto limit = std::chrono::steady_clock::now() + kFlushLimit;
    while (notifier->sending() && dbus_connection_get_is_connected(connection) &&
           std::chrono::steady_clock::now() < limit)
        loop.runOnce(wakeFd, 50ms);
}

// Keeps taking jobs so that the queue does not grow while the agent runs on without a bus; those
// for the tray or the notifier find null pointers and do nothing.
void Desktop::Impl::idleUntilStopped() {
    for (;;) {
        clearWake();
        if (!runWork()) return;
        pollfd p{wakeFd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
    }
}

Expected<std::unique_ptr<Desktop>> Desktop::start(DesktopOptions options) {
    auto bus = sessionBusAddress();
    if (!bus) return fail(bus.error());
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->bus = std::move(*bus);
    // The policy is set up before the thread exists, so it needs no lock here; later changes go
    // through post().
    impl->policy = NotificationPolicy(impl->options.policy);
    impl->policy.setEnabled(impl->options.notifications);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) return fail(Error::fromErrno(errno, "eventfd"));

    std::promise<Error> started;
    auto result = started.get_future();
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw, &started] { raw->run(started); });
    } catch (const std::system_error& e) {
        return fail(Error::fromCode(e.code(), "thread da área de trabalho"));
    }
    // The wait also keeps `started` alive for the thread's reference to it. On failure the thread
    // must be joined before Impl goes, since destroying a joinable std::thread terminates the
    // process.
    if (Error e = result.get()) {
        impl->thread.join();
        return fail(Error::wrap("integração com a área de trabalho: %w", e));
    }
    return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() {
    stop();
    if (impl_ && impl_->thread.joinable() && impl_->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from one of its own callbacks, against the rules: let
        // the thread finish on its own rather than join itself.
        impl_->thread.detach();
        (void)impl_.release();
    }
}

// A second call finds the thread no longer joinable and returns. On the desktop thread itself it
// only sets the flag, and the loop ends after the current callback returns.
void Desktop::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

void Desktop::setTray(const TrayView& view) {
    // The view is copied because the job outlives this call. The raw Impl pointer holds because
    // jobs run only on Impl's own thread, which is joined before Impl is freed.
    impl_->post([impl = impl_.get(), view] {
        if (impl->item) impl->item->show(view);
    });
}

bool Desktop::trayShown() const { return impl_->shown; }

void Desktop::notify(const Notification& notification) {
    impl_->post([impl = impl_.get(), notification] {
        if (impl->notifier && impl->policy.enabled()) impl->notifier->send(notification);
    });
}

void Desktop::alertStarted(const AlertStart& start) {
    impl_->post([impl = impl_.get(), start] { impl->policy.alertStarted(start); });
}

void Desktop::alertStartedEarlier(const AlertStart& start) {
    impl_->post([impl = impl_.get(), start] { impl->policy.rememberShown(start.deviceId, start.kind, start.raisedAt); });
}

void Desktop::setNotificationsEnabled(bool enabled) {
    impl_->post([impl = impl_.get(), enabled] { impl->policy.setEnabled(enabled); });
}

}  // namespace corvane::monitor::desktop
