// A private session bus per test, with the environment pointed at it, and
// a recorder of what the desktop module asks the agent to do.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "monitor/desktop/desktop.h"
#include "private_bus.h"
#include "test_env.h"
#include "test_services.h"

namespace corvane::testing {

// What the module's callbacks were called with (from its thread).
class AgentRecorder {
public:
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    int quits() const {
        std::lock_guard lock(mutex_);
        return quits_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        opened_.clear();
        quits_ = 0;
    }
    void attach(monitor::desktop::DesktopOptions& options) {
        options.openDashboard = [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            opened_.push_back(id);
        };
        options.quit = [this] {
            std::lock_guard lock(mutex_);
            ++quits_;
        };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    int quits_ = 0;
};

class DesktopBusTest : public IsolatedHomeTest {
protected:
    DesktopBusTest() {
        makeDirs(runtimeDir(), 0700);
        env().set("XDG_RUNTIME_DIR", runtimeDir());
        env().unset("DBUS_SESSION_BUS_ADDRESS");
    }

    std::string runtimeDir() const { return root() / "run"; }

    // Starts the private bus (socket $XDG_RUNTIME_DIR/bus) and points
    // DBUS_SESSION_BUS_ADDRESS at it.
    void startBus(const std::string& auth = "EXTERNAL") {
        bus_.reset();  // one bus at a time on the socket
        bus_ = std::make_unique<PrivateBus>(runtimeDir(), auth);
        env().set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }
    const std::string& address() const { return bus_->address(); }
    // Kills the bus, as when the session ends under a running agent.
    void stopBus() { bus_.reset(); }

    // The module with the recorder's callbacks; fails the test when it
    // cannot start.
    std::unique_ptr<monitor::desktop::Desktop> startDesktop(monitor::desktop::DesktopOptions options = {}) {
        agent_.attach(options);
        auto desktop = monitor::desktop::Desktop::start(std::move(options));
        if (!desktop) {
            ADD_FAILURE() << desktop.error().text();
            return nullptr;
        }
        return std::move(*desktop);
    }

    static std::string itemService() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

    AgentRecorder agent_;

private:
    std::unique_ptr<PrivateBus> bus_;
};

}  // namespace corvane::testing
