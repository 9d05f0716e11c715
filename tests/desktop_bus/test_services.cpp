/*
 * Plays the other programs on a test's session bus through raw libdbus connections. A BusService
 * takes its name in the constructor, and begin() then starts a thread that passes incoming calls
 * through filter() to the derived class's answer(); stop() joins that thread before it closes the
 * connection. What the service thread records is shared with the test's thread under a mutex.
 * BusClient has no thread: its calls block, and signals are taken from the connection inside
 * waitForSignal().
 */
#include "test_services.h"

#include <gtest/gtest.h>

#include "bus_json.h"

namespace corvane::testing {
namespace {

// A private connection is not shared within the process, so the services and clients of one test
// are separate peers on the bus, and closing one leaves the others alone. On failure the test is
// marked as failed and the result is null.
DBusConnection* connectTo(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    if (!connection) ADD_FAILURE() << "test connection to " << address << ": " << (error.message ? error.message : "");
    dbus_error_free(&error);
    // Registering on the bus makes libdbus end the whole process when the bus goes away; a test
    // must outlive its daemon.
    if (connection) dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// Sends what is still queued before closing. Setting the pointer to null makes a second call do
// nothing, which stop() relies on.
void closeConnection(DBusConnection*& connection) {
    if (!connection) return;
    dbus_connection_flush(connection);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
}

void appendString(DBusMessage* message, const std::string& text) {
    const char* p = text.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
}

}  // namespace

BusService::BusService(const std::string& address, const std::string& name) {
    connection_ = connectTo(address);
    if (!connection_) return;
    DBusError error;
    dbus_error_init(&error);
    // Without queueing, a name that is already owned is an immediate failure instead of a silent
    // wait behind its owner.
    if (dbus_bus_request_name(connection_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        ADD_FAILURE() << "cannot own " << name;
    dbus_error_free(&error);
    dbus_connection_add_filter(connection_, filter, this, nullptr);
}

// Not done in the base constructor: a call arriving before the derived object is built would reach
// a pure virtual answer().
void BusService::begin() {
    if (!connection_) return;
    thread_ = std::thread([this] {
        // The 10 ms limit lets an idle thread notice stopping_ soon; the loop also ends by itself
        // on disconnection.
        while (!stopping_ && dbus_connection_read_write_dispatch(connection_, 10)) {
        }
    });
}

BusService::~BusService() { stop(); }

// Derived destructors call this first, so that the thread is gone before their members and their
// answer() are. A repeated call does nothing: the thread is no longer joinable and the connection
// is null.
void BusService::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    closeConnection(connection_);
}

std::string BusService::uniqueName() const { return connection_ ? dbus_bus_get_unique_name(connection_) : ""; }

DBusHandlerResult BusService::filter(DBusConnection* connection, DBusMessage* message, void* self) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = static_cast<BusService*>(self)->answer(message);
    // libdbus then answers the unhandled method call with an unknown-method error, so the caller
    // need not wait for a timeout.
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

void BusService::emitSignal(const char* path, const char* interface, const char* member,
                            const std::function<void(DBusMessage*)>& fill) {
    DBusMessage* signal = dbus_message_new_signal(path, interface, member);
    fill(signal);
    dbus_connection_send(connection_, signal, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(signal);
}

TestWatcher::TestWatcher(const std::string& address) : BusService(address, "org.kde.StatusNotifierWatcher") {
    begin();
}

TestWatcher::~TestWatcher() { stop(); }

std::vector<TestWatcher::Registration> TestWatcher::registrations() const {
    // Returns a copy, as the service's thread may append while the test reads.
    std::lock_guard lock(mutex_);
    return registrations_;
}

DBusMessage* TestWatcher::answer(DBusMessage* call) {
    if (!dbus_message_is_method_call(call, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem"))
        return nullptr;
    const nlohmann::json args = argumentsToJson(call);
    {
        std::lock_guard lock(mutex_);
        // A missing or non-string argument is recorded as an empty string, so the call still shows
        // up.
        const std::string service = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
        registrations_.push_back({service, dbus_message_get_sender(call)});
    }
    return dbus_message_new_method_return(call);
}

TestNotificationServer::TestNotificationServer(const std::string& address, std::vector<std::string> capabilities)
    : BusService(address, "org.freedesktop.Notifications"), capabilities_(std::move(capabilities)) {
    begin();
}

TestNotificationServer::~TestNotificationServer() { stop(); }

std::vector<nlohmann::json> TestNotificationServer::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

DBusMessage* TestNotificationServer::answer(DBusMessage* call) {
    constexpr const char* iface = "org.freedesktop.Notifications";
    if (dbus_message_is_method_call(call, iface, "GetCapabilities")) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter it, array;
        dbus_message_iter_init_append(reply, &it);
        // The element type must be given even if no capability follows.
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &array);
        for (const std::string& c : capabilities_) {
            const char* p = c.c_str();
            dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p);
        }
        dbus_message_iter_close_container(&it, &array);
        return reply;
    }
    if (dbus_message_is_method_call(call, iface, "Notify")) {
        dbus_uint32_t id = 0;
        {
            std::lock_guard lock(mutex_);
            notifications_.push_back(argumentsToJson(call));
            // The size after the append, so the first Notify gets id 1 and id n belongs to
            // notifications()[n - 1].
            id = static_cast<dbus_uint32_t>(notifications_.size());
        }
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        return reply;
    }
    return nullptr;
}

void TestNotificationServer::invokeAction(std::uint32_t id, const std::string& action) {
    emitSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
               [&](DBusMessage* m) {
                   dbus_uint32_t value = id;
                   dbus_message_append_args(m, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
                   appendString(m, action);
               });
}

BusClient::BusClient(const std::string& address) : connection_(connectTo(address)) {}

BusClient::~BusClient() { closeConnection(connection_); }

nlohmann::json BusClient::call(const std::string& destination, const char* path, const char* interface,
                               const char* member, const std::function<void(DBusMessage*)>& fill) {
    if (!connection_) return {{"error", "not connected"}};
    DBusMessage* message = dbus_message_new_method_call(destination.c_str(), path, interface, member);
    if (fill) fill(message);
    DBusError error;
    dbus_error_init(&error);
    // Waits up to 5 seconds. A timeout comes back as an error name, like an error reply from the
    // other side.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, 5000, &error);
    dbus_message_unref(message);
    nlohmann::json out;
    if (!reply) {
        out = {{"error", error.name ? error.name : "?"}};
    } else {
        out = argumentsToJson(reply);
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    return out;
}

nlohmann::json BusClient::property(const std::string& destination, const char* path, const char* interface,
                                   const char* name) {
    const nlohmann::json reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                                      [&](DBusMessage* m) {
                                          appendString(m, interface);
                                          appendString(m, name);
                                      });
    // Get answers with one value, taken out of the argument array here; an error object is passed
    // on unchanged.
    return reply.is_array() && !reply.empty() ? reply[0] : reply;
}

void BusClient::addMatch(const std::string& rule) {
    DBusError error;
    dbus_error_init(&error);
    // With an error argument this waits for the bus's answer, so an accepted rule is in force on
    // return.
    dbus_bus_add_match(connection_, rule.c_str(), &error);
    if (dbus_error_is_set(&error)) ADD_FAILURE() << "AddMatch " << rule << ": " << error.message;
    dbus_error_free(&error);
}

// Compares just the member name, not the path, interface or sender. Messages popped on the way to
// a match are discarded and a later wait cannot find them, so signals must be awaited in the order
// they arrive.
std::optional<nlohmann::json> BusClient::waitForSignal(const std::string& member, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        dbus_connection_read_write(connection_, 10);
        while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
            // The type is tested first: a reply has no member, and comparing a std::string with a
            // null pointer is undefined.
            const bool match = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                               member == dbus_message_get_member(message);
            std::optional<nlohmann::json> args;
            if (match) args = argumentsToJson(message);
            dbus_message_unref(message);
            if (args) return args;
        }
    }
    return std::nullopt;
}

void BusClient::emitSignal(const char* path, const char* interface, const char* member,
                           const std::function<void(DBusMessage*)>& fill) {
    DBusMessage* signal = dbus_message_new_signal(path, interface, member);
    fill(signal);
    dbus_connection_send(connection_, signal, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(signal);
}

}  // namespace corvane::testing
