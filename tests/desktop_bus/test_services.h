// The other side of the session bus, written for the tests: a panel's
// StatusNotifierWatcher, a notification server, and a client that calls
// the agent's objects the way a panel does.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

// A connection of its own that owns `name` and answers calls on a thread.
class BusService {
public:
    BusService(const std::string& address, const std::string& name);
    virtual ~BusService();  // call stop() in the derived destructor
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool connected() const { return connection_ != nullptr; }
    std::string uniqueName() const;
    // Leaves the bus: the name goes away as when the program ends.
    void stop();

protected:
    // Runs on the service's thread for every method call; the reply or
    // null (no reply).
    virtual DBusMessage* answer(DBusMessage* call) = 0;
    // Sends a signal (from any thread).
    void emitSignal(const char* path, const char* interface, const char* member,
                    const std::function<void(DBusMessage*)>& fill);
    // Starts the thread; called by the derived constructor.
    void begin();

private:
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self);
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A panel's watcher: records every RegisterStatusNotifierItem.
class TestWatcher : public BusService {
public:
    explicit TestWatcher(const std::string& address);
    ~TestWatcher() override;

    struct Registration {
        std::string service;  // the argument
        std::string sender;   // unique name of the caller
    };
    std::vector<Registration> registrations() const;

protected:
    DBusMessage* answer(DBusMessage* call) override;

private:
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
};

// A notification server: records every Notify's arguments as JSON and
// answers with ids 1, 2, ...
class TestNotificationServer : public BusService {
public:
    TestNotificationServer(const std::string& address, std::vector<std::string> capabilities);
    ~TestNotificationServer() override;

    std::vector<nlohmann::json> notifications() const;
    // Tells the agent that the user clicked notification `id` (or one of its
    // actions).
    void invokeAction(std::uint32_t id, const std::string& action);

protected:
    DBusMessage* answer(DBusMessage* call) override;

private:
    std::vector<std::string> capabilities_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> notifications_;
};

// Calls from the test's thread, and waits for signals. An error reply comes
// back as {"error": name}.
class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    nlohmann::json call(const std::string& destination, const char* path, const char* interface,
                        const char* member, const std::function<void(DBusMessage*)>& fill = {});
    // Property `name` of the object's `interface`, through
    // org.freedesktop.DBus.Properties.Get.
    nlohmann::json property(const std::string& destination, const char* path, const char* interface,
                            const char* name);
    void addMatch(const std::string& rule);
    // The arguments of the next signal `member` to arrive within `limit`.
    std::optional<nlohmann::json> waitForSignal(const std::string& member,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends a signal from this (non-server) connection.
    void emitSignal(const char* path, const char* interface, const char* member,
                    const std::function<void(DBusMessage*)>& fill);

private:
    DBusConnection* connection_ = nullptr;
};

}  // namespace corvane::testing
