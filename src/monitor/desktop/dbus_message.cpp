/*
 * Implements the argument and call helpers over libdbus that hide its C conventions from the
 * callers. Writer and Reader each walk one message iterator and carry a flag, so a chain of
 * appends or reads can be written without checking libdbus at every step. Text going out through
 * Writer::string or errorReply passes validUtf8 first. callAsync turns a pending call into a
 * callback that receives the reply, or null at once when the call cannot be sent.
 */
#include "monitor/desktop/dbus_message.h"

#include "common/text.h"

namespace corvane::monitor::desktop {

Error BusError::toError(std::string_view what) const {
    std::string text(what);
    if (error.name) text += std::string(": ") + error.name;
    if (error.message) text += std::string(": ") + error.message;
    return Error::message(std::move(text));
}

// Copies well-formed sequences unchanged. A NUL counts as bad even though it decodes, because the
// result is handed on through c_str() and would be cut there. The loop moves on by decoded.length,
// so that must be at least 1 for invalid input too.
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const text::Decoded decoded = text::decodeUtf8(text, at);
        if (!decoded.valid || decoded.codePoint == 0) {
            text::appendUtf8(out, U'\uFFFD');
        } else {
            out.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    return out;
}

Writer::Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }

// `value` is the address of the value, for strings the address of the char pointer. Once ok_ is
// false nothing more is appended, so a chain can run to its end and be judged by a single ok().
Writer& Writer::basic(int type, const void* value) {
    if (ok_ && !dbus_message_iter_append_basic(&iter_, type, value)) ok_ = false;
    return *this;
}

Writer& Writer::string(std::string_view value) {
    const std::string valid = validUtf8(value);
    const char* p = valid.c_str();
    return basic(DBUS_TYPE_STRING, &p);
}

Writer& Writer::objectPath(const char* path) { return basic(DBUS_TYPE_OBJECT_PATH, &path); }

Writer& Writer::boolean(bool value) {
    // libdbus reads a boolean through a dbus_bool_t, which is wider than a C++ bool, so the
    // address of `value` itself would not do.
    const dbus_bool_t b = value ? TRUE : FALSE;
    return basic(DBUS_TYPE_BOOLEAN, &b);
}

Writer& Writer::byte(std::uint8_t value) { return basic(DBUS_TYPE_BYTE, &value); }
Writer& Writer::int32(std::int32_t value) { return basic(DBUS_TYPE_INT32, &value); }
Writer& Writer::uint32(std::uint32_t value) { return basic(DBUS_TYPE_UINT32, &value); }

Writer& Writer::bytes(std::span<const std::uint8_t> data) {
    return array(DBUS_TYPE_BYTE_AS_STRING, [&](Writer& a) {
        const std::uint8_t* p = data.data();
        if (!dbus_message_iter_append_fixed_array(&a.iter_, DBUS_TYPE_BYTE, &p, static_cast<int>(data.size())))
            a.ok_ = false;
    });
}

Writer& Writer::strings(std::span<const std::string> values) {
    return array(DBUS_TYPE_STRING_AS_STRING, [&](Writer& a) {
        for (const std::string& value : values) a.string(value);
    });
}

Reader::Reader(DBusMessage* message) {
    // A message without arguments has nothing to iterate; started_ then makes atEnd() true from
    // the beginning.
    if (!dbus_message_iter_init(message, &iter_)) started_ = false;
}

bool Reader::atEnd() const {
    return !started_ || dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iter_)) == DBUS_TYPE_INVALID;
}

bool Reader::skip() {
    if (atEnd()) return false;
    // Moving past the last argument returns false here. That is not a failed skip: one argument
    // was consumed, and started_ only records that none is left.
    if (!dbus_message_iter_next(&iter_)) started_ = false;
    return true;
}

bool Reader::basic(int type, void* out) {
    if (atEnd() || dbus_message_iter_get_arg_type(&iter_) != type) return false;
    dbus_message_iter_get_basic(&iter_, out);
    return skip();
}

bool Reader::string(std::string& out) {
    const char* p = nullptr;
    if (!basic(DBUS_TYPE_STRING, &p)) return false;
    // `p` points into the message's own memory, so the text is copied out before the message can
    // be released.
    out = p;
    return true;
}

bool Reader::int32(std::int32_t& out) {
    dbus_int32_t v = 0;
    if (!basic(DBUS_TYPE_INT32, &v)) return false;
    out = v;
    return true;
}

bool Reader::uint32(std::uint32_t& out) {
    dbus_uint32_t v = 0;
    if (!basic(DBUS_TYPE_UINT32, &v)) return false;
    out = v;
    return true;
}

bool Reader::int32s(std::vector<std::int32_t>& out) {
    // The outer type is tested first because an element type exists only for an array. A mismatch
    // leaves both `out` and the position untouched.
    if (atEnd() || dbus_message_iter_get_arg_type(&iter_) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter_) != DBUS_TYPE_INT32)
        return false;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter_, &items);
    const dbus_int32_t* values = nullptr;
    int count = 0;
    dbus_message_iter_get_fixed_array(&items, &values, &count);
    out.assign(values, values + count);
    return skip();
}

bool Reader::strings(std::vector<std::string>& out) {
    if (atEnd() || dbus_message_iter_get_arg_type(&iter_) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter_) != DBUS_TYPE_STRING)
        return false;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter_, &items);
    out.clear();
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* p = nullptr;
        dbus_message_iter_get_basic(&items, &p);
        out.emplace_back(p);
        dbus_message_iter_next(&items);
    }
    return skip();
}

void send(DBusConnection* connection, MessagePtr message) {
    if (message) dbus_connection_send(connection, message.get(), nullptr);
}

MessagePtr errorReply(DBusMessage* call, const char* name, std::string_view text) {
    const std::string valid = validUtf8(text);
    return MessagePtr(dbus_message_new_error(call, name, valid.c_str()));
}

namespace {

struct PendingReply {
    std::function<void(DBusMessage*)> done;
};

void onReply(DBusPendingCall* pending, void* data) {
    // Stealing passes ownership of the reply to us, so MessagePtr frees it once the callback
    // returns; `done` must not keep the pointer.
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
    guarded([&] { static_cast<PendingReply*>(data)->done(reply.get()); });
}

}  // namespace

void callAsync(DBusConnection* connection, MessagePtr call, int timeoutMs,
               std::function<void(DBusMessage* reply)> done) {
    DBusPendingCall* pending = nullptr;
    // On a closed connection libdbus reports success but leaves `pending` null, hence the separate
    // test for it.
    if (!call || !dbus_connection_send_with_reply(connection, call.get(), &pending, timeoutMs) || !pending) {
        guarded([&] { done(nullptr); });
        return;
    }
    // From a successful set_notify on, the pending call owns the context and deletes it through
    // the given function.
    auto* context = new PendingReply{std::move(done)};
    if (!dbus_pending_call_set_notify(
            pending, onReply, context, [](void* data) { delete static_cast<PendingReply*>(data); })) {
        delete context;
    }
    // Gives up only our reference; the connection holds its own until the reply or the timeout
    // arrives.
    dbus_pending_call_unref(pending);
}

}  // namespace corvane::monitor::desktop
