// Small helpers over libdbus messages: ownership, writing and reading
// arguments, replies and calls whose answer comes back to the bus thread.
// Everything here runs on the thread that owns the connection.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::monitor::desktop {

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees itself.
struct BusError {
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    bool isSet() const { return dbus_error_is_set(&error); }
    // "<what>: <error name>: <error message>".
    Error toError(std::string_view what) const;
    DBusError error;
};

// `text` with every byte that is not part of well-formed UTF-8, and every
// NUL, replaced by U+FFFD: libdbus rejects such strings.
std::string validUtf8(std::string_view text);

// Appends arguments to a message, or to a container inside one. After a
// failed append (out of memory) ok() is false and the message must not be
// sent.
class Writer {
public:
    explicit Writer(DBusMessage* message);

    Writer& string(std::string_view value);
    Writer& objectPath(const char* path);
    Writer& boolean(bool value);
    Writer& byte(std::uint8_t value);
    Writer& int32(std::int32_t value);
    Writer& uint32(std::uint32_t value);
    Writer& bytes(std::span<const std::uint8_t> data);     // ay
    Writer& strings(std::span<const std::string> values);  // as

    // `body(Writer&)` fills the container.
    template <class F>
    Writer& variant(const char* signature, F&& body) { return container(DBUS_TYPE_VARIANT, signature, body); }
    template <class F>
    Writer& array(const char* elementSignature, F&& body) { return container(DBUS_TYPE_ARRAY, elementSignature, body); }
    template <class F>
    Writer& structure(F&& body) { return container(DBUS_TYPE_STRUCT, nullptr, body); }
    // One entry of a dictionary array; `body` writes its key and value.
    template <class F>
    Writer& dictEntry(F&& body) { return container(DBUS_TYPE_DICT_ENTRY, nullptr, body); }
    // One {sv} entry; `body` writes the variant's value.
    template <class F>
    Writer& entry(std::string_view key, const char* signature, F&& body) {
        return dictEntry([&](Writer& e) { e.string(key).variant(signature, body); });
    }

    bool ok() const { return ok_; }

private:
    Writer() = default;
    template <class F>
    Writer& container(int type, const char* signature, F& body) {
        if (!ok_) return *this;
        Writer child;
        if (!dbus_message_iter_open_container(&iter_, type, signature, &child.iter_)) {
            ok_ = false;
            return *this;
        }
        body(child);
        if (!child.ok_) {
            dbus_message_iter_abandon_container(&iter_, &child.iter_);
            ok_ = false;
        } else if (!dbus_message_iter_close_container(&iter_, &child.iter_)) {
            ok_ = false;
        }
        return *this;
    }
    Writer& basic(int type, const void* value);

    DBusMessageIter iter_{};
    bool ok_ = true;
};

// Reads a message's arguments in order; each read fails (false) when the
// next argument is missing or of another type.
class Reader {
public:
    explicit Reader(DBusMessage* message);
    bool string(std::string& out);
    bool int32(std::int32_t& out);
    bool uint32(std::uint32_t& out);
    bool int32s(std::vector<std::int32_t>& out);  // ai
    bool strings(std::vector<std::string>& out);  // as
    bool skip();                                  // any one argument
    bool atEnd() const;

private:
    bool basic(int type, void* out);
    DBusMessageIter iter_{};
    bool started_ = true;
};

// Sends `message`, dropping it when it is null (its building failed).
void send(DBusConnection* connection, MessagePtr message);

// An error reply to `call`.
MessagePtr errorReply(DBusMessage* call, const char* name, std::string_view text);

// A method return to `call` with the arguments `fill(Writer&)` appends;
// null when it cannot be built.
template <class F>
MessagePtr methodReturn(DBusMessage* call, F&& fill) {
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return nullptr;
    Writer out(reply.get());
    fill(out);
    if (!out.ok()) return nullptr;
    return reply;
}

// Calls a method; `done` runs on the bus thread with the reply or error
// message, or with null when no answer can come (the connection is gone).
// Then `done` may run before this returns.
void callAsync(DBusConnection* connection, MessagePtr call, int timeoutMs,
               std::function<void(DBusMessage* reply)> done);

// Runs a user's callback from inside libdbus: nothing may be thrown back
// through C code.
template <class F>
void guarded(F&& callback) noexcept {
    try {
        callback();
    } catch (...) {
    }
}

}  // namespace corvane::monitor::desktop
