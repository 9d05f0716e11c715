/*
 * Plays the Secret Service on a D-Bus connection of its own, so that code which stores secrets can
 * be tested without a real keyring. The constructor connects, takes the name and starts a thread;
 * that thread dispatches messages to filter(), which has answer() pick a handler by object path
 * and method and sends the reply it returns. The handlers work on the items, sessions and counters
 * that the test reads and changes from its own thread, so answer() and the test's accessors take
 * the same mutex. Leaving the bus joins the thread before the connection is closed.
 */
#include "fake_secret_service.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::testing {
namespace {

// The object paths decide the branch taken in answer(). Items get paths below the collection's,
// while prompt and session paths are these prefixes followed by a number.
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";
constexpr const char* kPrompt = "org.freedesktop.Secret.Prompt";
constexpr const char* kSession = "org.freedesktop.Secret.Session";
constexpr const char* kLabelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* kAttributesProperty = "org.freedesktop.Secret.Item.Attributes";

// The new message belongs to the caller; filter() releases it after sending.
DBusMessage* error(DBusMessage* call, const char* name, const std::string& text) {
    return dbus_message_new_error(call, name, text.c_str());
}

DBusMessage* invalidArgs(DBusMessage* call) {
    return error(call, DBUS_ERROR_INVALID_ARGS, "unexpected arguments");
}

// Reads one argument and steps past it. `type` must be a string or an object path, since libdbus
// hands both out as a char pointer. On a mismatch the iterator stays where it was and `out` is
// unchanged.
bool basic(DBusMessageIter& it, int type, std::string& out) {
    if (dbus_message_iter_get_arg_type(&it) != type) return false;
    const char* p = nullptr;
    dbus_message_iter_get_basic(&it, &p);
    // The pointer refers to memory of the message, so the text is copied before the message goes
    // away.
    out = p;
    dbus_message_iter_next(&it);
    return true;
}

// Reads an array of bytes into a string, which keeps NUL bytes because the length comes from the
// array and not from a terminator.
bool bytes(DBusMessageIter& it, std::string& out) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    const char* data = nullptr;
    int count = 0;
    dbus_message_iter_get_fixed_array(&inner, &data, &count);
    // An empty array may leave `data` null, which assign() must not be given.
    out.assign(data ? data : "", static_cast<std::size_t>(count));
    dbus_message_iter_next(&it);
    return true;
}

// a{ss}
bool stringDict(DBusMessageIter& it, std::map<std::string, std::string>& out) {
    // Reads the pairs into `out`, where a repeated key keeps its last value. A false result can
    // leave earlier pairs behind, so callers drop the map and answer with an error.
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY)
        return false;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        std::string key, value;
        if (!basic(entry, DBUS_TYPE_STRING, key) || !basic(entry, DBUS_TYPE_STRING, value)) return false;
        out[key] = value;
    }
    dbus_message_iter_next(&it);
    return true;
}

// ao
bool paths(DBusMessageIter& it, std::vector<std::string>& out) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_OBJECT_PATH)
        return false;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    // basic() steps forward after each path and returns false at the end of the array, where the
    // argument type is no longer an object path.
    for (std::string path; basic(inner, DBUS_TYPE_OBJECT_PATH, path);) out.push_back(path);
    dbus_message_iter_next(&it);
    return true;
}

// While the inner container is open, values go through its own iterator; the outer one may be used
// again after the close.
void appendPaths(DBusMessageIter& it, const std::vector<std::string>& values) {
    DBusMessageIter array;
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array);
    for (const std::string& value : values) {
        const char* p = value.c_str();
        dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &p);
    }
    dbus_message_iter_close_container(&it, &array);
}

void appendPath(DBusMessageIter& it, const std::string& value) {
    // libdbus wants the address of the value, and for strings and paths the value is the pointer
    // itself, hence the named variable.
    const char* p = value.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &p);
}

// (oayays)
void appendSecret(DBusMessageIter& it, const std::string& session, const std::string& value,
                  const std::string& contentType) {
    // The four fields in the order of the signature: session, parameters, value, content type.
    // createItem() reads the same order.
    DBusMessageIter fields, array;
    dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &fields);
    appendPath(fields, session);
    // The plain algorithm has no parameters, so this array gets zero elements. The call still
    // takes the address of a pointer.
    const char* none = "";
    dbus_message_iter_open_container(&fields, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &none, 0);
    dbus_message_iter_close_container(&fields, &array);
    const char* data = value.data();
    dbus_message_iter_open_container(&fields, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    // The length is passed separately, so a secret with NUL bytes arrives whole.
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(value.size()));
    dbus_message_iter_close_container(&fields, &array);
    const char* type = contentType.c_str();
    dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &type);
    dbus_message_iter_close_container(&it, &fields);
}

// Every string and byte array in the arguments, for the careless error.
void quote(DBusMessageIter& it, std::string& out) {
    // Walks the arguments at one level and calls itself for structs, variants, dictionaries and
    // other arrays, so that a secret nested in a struct is found too.
    for (int type; (type = dbus_message_iter_get_arg_type(&it)) != DBUS_TYPE_INVALID; dbus_message_iter_next(&it)) {
        if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
            const char* p = nullptr;
            dbus_message_iter_get_basic(&it, &p);
            out += std::string(p) + " ";
        } else if (type == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&it) == DBUS_TYPE_BYTE) {
            // bytes() steps past what it reads and the loop steps as well. Reading through a copy
            // keeps the following argument from being skipped.
            DBusMessageIter copy = it;
            std::string value;
            bytes(copy, value);
            out += value + " ";
        } else if (dbus_type_is_container(type)) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(&it, &inner);
            quote(inner, out);
        }
    }
}

// A message without a path gives an empty string, since std::string must not be built from null.
std::string pathOf(DBusMessage* call) { return dbus_message_get_path(call) ? dbus_message_get_path(call) : ""; }

}  // namespace

// The steps depend on their order: register before asking for the name, and start the thread last.
// Calls that arrive in between wait in the connection's queue until the thread dispatches them, by
// which time the filter is in place. When connecting fails, the object stays usable as an empty
// shell: no thread runs and stop() returns early.
FakeSecretService::FakeSecretService(const std::string& address, bool withDefault) : withDefault_(withDefault) {
    DBusError e;
    dbus_error_init(&e);
    // A private connection may be closed by its owner, as stop() does; a shared one may not, and
    // could also be in use by the code under test.
    connection_ = dbus_connection_open_private(address.c_str(), &e);
    // A connection opened by address has not yet introduced itself to the bus, which must happen
    // before it can own a name.
    if (connection_ && !dbus_bus_register(connection_, &e)) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        ADD_FAILURE() << "fake keyring cannot connect to " << address << ": " << (e.message ? e.message : "");
        dbus_error_free(&e);
        return;
    }
    // With this on, libdbus would end the whole test process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // Without queueing, a name that is already taken shows at once as a failure, and not as a
    // keyring that silently waits for its turn.
    if (dbus_bus_request_name(connection_, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        ADD_FAILURE() << "fake keyring cannot own org.freedesktop.secrets";
    dbus_error_free(&e);
    dbus_connection_add_filter(connection_, filter, this, nullptr);
    thread_ = std::thread([this] {
        // The work is done in the condition. Each round waits at most 10 ms for traffic, so an
        // idle thread soon notices `stopping_`; the call returns false once the connection is
        // lost, which ends the loop too.
        while (!stopping_ && dbus_connection_read_write_dispatch(connection_, 10)) {
        }
    });
}

FakeSecretService::~FakeSecretService() { stop(); }

// May be called more than once, as when a test stops the keyring and the destructor follows: the
// thread is then no longer joinable and the connection is null. It must not run on the keyring's
// own thread, which cannot join itself.
void FakeSecretService::stop() {
    stopping_ = true;
    // The thread uses the connection without a lock, so it has to be gone before the connection is
    // closed.
    if (thread_.joinable()) thread_.join();
    if (!connection_) return;
    // Replies that are still queued go out before the close.
    dbus_connection_flush(connection_);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
}

// Returns a copy taken under the lock, so the test can look through it while the thread goes on
// answering calls.
std::vector<FakeSecretService::Item> FakeSecretService::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

// Counts from the next call answered. Since a shown prompt does not unlock anything, a test that
// plays a user entering the password calls this with false itself.
void FakeSecretService::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

// Names add up and are not removed again. The match is on the method name alone, so "SearchItems"
// fails for the service and the collection alike.
void FakeSecretService::failCalls(const std::string& member) {
    std::lock_guard lock(mutex_);
    failing_.push_back(member);
}

std::vector<std::string> FakeSecretService::sessionsAsked() const {
    std::lock_guard lock(mutex_);
    return sessionsAsked_;
}

int FakeSecretService::promptsMade() const {
    std::lock_guard lock(mutex_);
    return promptsMade_;
}

int FakeSecretService::promptsShown() const {
    std::lock_guard lock(mutex_);
    return promptsShown_;
}

int FakeSecretService::promptsDismissed() const {
    std::lock_guard lock(mutex_);
    return promptsDismissed_;
}

// Runs on the keyring's thread for each message dispatched. Signals and replies are left to
// libdbus, which needs them for its own work.
DBusHandlerResult FakeSecretService::filter(DBusConnection* connection, DBusMessage* message, void* self) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = static_cast<FakeSecretService*>(self)->answer(message);
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_connection_send(connection, reply, nullptr);
    // Sending takes a reference of its own, so the one from answer() is released here.
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Holds the mutex for the whole call, so the handlers read and change the state without locking.
// They must not call the public accessors: the mutex is not recursive and the thread would block
// on itself.
DBusMessage* FakeSecretService::answer(DBusMessage* call) {
    std::lock_guard lock(mutex_);
    const std::string member = dbus_message_get_member(call) ? dbus_message_get_member(call) : "";
    // Comes before the path and the arguments are looked at, so a failing method changes neither
    // items nor counters.
    if (std::find(failing_.begin(), failing_.end(), member) != failing_.end()) {
        std::string quoted;
        DBusMessageIter it;
        // False for a call without arguments, which leaves nothing to quote.
        if (dbus_message_iter_init(call, &it)) quote(it, quoted);
        return error(call, DBUS_ERROR_FAILED, "refused " + member + "(" + quoted + ")");
    }
    const std::string path = pathOf(call);
    if (path == kServicePath) {
        if (dbus_message_is_method_call(call, kService, "OpenSession")) return openSession(call);
        if (dbus_message_is_method_call(call, kService, "ReadAlias")) {
            DBusMessageIter it;
            std::string alias;
            if (!dbus_message_iter_init(call, &it) || !basic(it, DBUS_TYPE_STRING, alias)) return invalidArgs(call);
            DBusMessage* reply = dbus_message_new_method_return(call);
            dbus_message_iter_init_append(reply, &it);
            // "/" is how the protocol says that there is no such object, since an object path
            // cannot be empty. Other aliases get the same answer.
            appendPath(it, alias == "default" && withDefault_ ? kCollectionPath : "/");
            return reply;
        }
        if (dbus_message_is_method_call(call, kService, "Unlock")) return unlock(call);
        if (dbus_message_is_method_call(call, kService, "SearchItems")) return searchItems(call, true);
        if (dbus_message_is_method_call(call, kService, "GetSecrets")) return getSecrets(call);
    } else if (path == kCollectionPath) {
        if (dbus_message_is_method_call(call, kCollection, "CreateItem")) return createItem(call);
        if (dbus_message_is_method_call(call, kCollection, "SearchItems")) return searchItems(call, false);
    } else if (path.starts_with(kPromptPath)) {
        if (dbus_message_is_method_call(call, kPrompt, "Prompt")) {
            // The reply only confirms the call. No Completed signal follows, so to the caller the
            // prompt stays open.
            ++promptsShown_;
            return dbus_message_new_method_return(call);
        }
        if (dbus_message_is_method_call(call, kPrompt, "Dismiss")) {
            ++promptsDismissed_;
            return dbus_message_new_method_return(call);
        }
    } else if (path.starts_with(kSessionPath)) {
        if (dbus_message_is_method_call(call, kSession, "Close")) {
            // From here on createItem() and getSecrets() refuse this path with NoSession.
            std::erase(sessions_, path);
            return dbus_message_new_method_return(call);
        }
    } else if (std::any_of(items_.begin(), items_.end(), [&](const Item& item) { return item.path == path; })) {
        if (dbus_message_is_method_call(call, kItem, "Delete")) return deleteItem(call);
    } else {
        return error(call, DBUS_ERROR_UNKNOWN_OBJECT, "no object " + path);
    }
    // Reached when the object exists but has no such method, as the branches above return for
    // those they know.
    return error(call, DBUS_ERROR_UNKNOWN_METHOD, "no method " + member + " at " + path);
}

// Expects the algorithm's name and a variant with its input, of which only the type is checked.
DBusMessage* FakeSecretService::openSession(DBusMessage* call) {
    DBusMessageIter it;
    std::string algorithm;
    if (!dbus_message_iter_init(call, &it) || !basic(it, DBUS_TYPE_STRING, algorithm) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return invalidArgs(call);
    // Recorded ahead of the check, so that a test also sees the algorithms that were refused.
    sessionsAsked_.push_back(algorithm);
    if (algorithm != "plain") return error(call, DBUS_ERROR_NOT_SUPPORTED, "only plain here");
    // The number counts requests and not open sessions, so a path is not reused after a Close. A
    // refused request followed by a plain one gives the session path ending in 2.
    const std::string session = kSessionPath + std::to_string(sessionsAsked_.size());
    sessions_.push_back(session);
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out, variant;
    dbus_message_iter_init_append(reply, &out);
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
    const char* empty = "";
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_close_container(&out, &variant);
    appendPath(out, session);
    return reply;
}

// Answers with the objects now unlocked and a prompt path. Unlocked, it returns all the objects
// asked for with "/" as the prompt; locked, it returns an empty list and a new prompt, numbered 1,
// 2 and so on. The objects are not looked up.
DBusMessage* FakeSecretService::unlock(DBusMessage* call) {
    DBusMessageIter it;
    std::vector<std::string> objects;
    if (!dbus_message_iter_init(call, &it) || !paths(it, objects)) return invalidArgs(call);
    std::vector<std::string> unlocked;
    std::string prompt = "/";
    if (locked_) {
        prompt = kPromptPath + std::to_string(++promptsMade_);
    } else {
        unlocked = objects;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_iter_init_append(reply, &it);
    appendPaths(it, unlocked);
    appendPath(it, prompt);
    return reply;
}

// An item matches when it has all the wanted attributes with equal values; further attributes do
// not matter. An item with {a=1, b=2} is found by {a=1} but not by {a=1, c=3}, and an empty map
// finds all items.
std::vector<std::string> FakeSecretService::matching(const std::map<std::string, std::string>& attributes) const {
    std::vector<std::string> found;
    for (const Item& item : items_) {
        const bool all = std::all_of(attributes.begin(), attributes.end(), [&](const auto& wanted) {
            const auto have = item.attributes.find(wanted.first);
            return have != item.attributes.end() && have->second == wanted.second;
        });
        if (all) found.push_back(item.path);
    }
    return found;
}

// The service's method answers with two lists, unlocked and then locked, the collection's with a
// single one. With one match in a locked keyring the service gives an empty list and then that
// path, while the collection gives just the path.
DBusMessage* FakeSecretService::searchItems(DBusMessage* call, bool splitLocked) {
    DBusMessageIter it;
    std::map<std::string, std::string> attributes;
    if (!dbus_message_iter_init(call, &it) || !stringDict(it, attributes)) return invalidArgs(call);
    const std::vector<std::string> found = matching(attributes);
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_iter_init_append(reply, &it);
    if (!splitLocked) {
        appendPaths(it, found);
    } else {
        appendPaths(it, locked_ ? std::vector<std::string>{} : found);
        appendPaths(it, locked_ ? found : std::vector<std::string>{});
    }
    return reply;
}

// Takes the properties, the secret struct and the replace flag. All arguments are read and both
// refusals made before the items change, so an error reply leaves the store as it was.
DBusMessage* FakeSecretService::createItem(DBusMessage* call) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(call, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return invalidArgs(call);
    Item item;
    DBusMessageIter properties;
    dbus_message_iter_recurse(&it, &properties);
    // Properties other than the label and the attributes are skipped. One of those two with the
    // wrong type makes the whole call invalid.
    for (; dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&properties)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&properties, &entry);
        std::string name;
        if (!basic(entry, DBUS_TYPE_STRING, name) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
            return invalidArgs(call);
        dbus_message_iter_recurse(&entry, &value);
        if (name == kLabelProperty && !basic(value, DBUS_TYPE_STRING, item.label)) return invalidArgs(call);
        if (name == kAttributesProperty && !stringDict(value, item.attributes)) return invalidArgs(call);
    }
    dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return invalidArgs(call);
    DBusMessageIter secret;
    dbus_message_iter_recurse(&it, &secret);
    std::string session, parameters;
    // The parameters are read just to reach the value behind them; the plain algorithm does not
    // use them.
    if (!basic(secret, DBUS_TYPE_OBJECT_PATH, session) || !bytes(secret, parameters) || !bytes(secret, item.secret) ||
        !basic(secret, DBUS_TYPE_STRING, item.contentType))
        return invalidArgs(call);
    dbus_message_iter_next(&it);
    dbus_bool_t replace = FALSE;
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) return invalidArgs(call);
    dbus_message_iter_get_basic(&it, &replace);

    // The lock is checked first, so a call with an unknown session on a locked collection gets
    // IsLocked.
    if (locked_) return error(call, "org.freedesktop.Secret.Error.IsLocked", "collection is locked");
    if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
        return error(call, "org.freedesktop.Secret.Error.NoSession", "no session " + session);
    // Compares the whole attribute maps, unlike the subset test in matching(): {a=1} does not
    // replace an item with {a=1, b=2}.
    auto same =
        std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.attributes == item.attributes; });
    if (replace && same != items_.end()) {
        // The replaced item keeps its path and its place in the list, so paths the caller already
        // holds stay valid.
        item.path = same->path;
        *same = item;
    } else {
        // The number goes up with each new item and is not given out again after a delete, so an
        // old path cannot come to mean another item. Without `replace`, a second item with equal
        // attributes is added beside the first.
        item.path = std::string(kCollectionPath) + "/" + std::to_string(nextItem_++);
        items_.push_back(item);
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_iter_init_append(reply, &it);
    appendPath(it, item.path);
    // No prompt is needed.
    appendPath(it, "/");
    return reply;
}

// Answers with a dictionary from item path to secret. Paths that name no item are left out without
// an error, and the order is that of the stored items, not of the request.
DBusMessage* FakeSecretService::getSecrets(DBusMessage* call) {
    DBusMessageIter it;
    std::vector<std::string> wanted;
    std::string session;
    if (!dbus_message_iter_init(call, &it) || !paths(it, wanted) || !basic(it, DBUS_TYPE_OBJECT_PATH, session))
        return invalidArgs(call);
    // The session must still be open, as its path becomes part of each secret in the reply.
    if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
        return error(call, "org.freedesktop.Secret.Error.NoSession", "no session " + session);
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out, dict, entry;
    dbus_message_iter_init_append(reply, &out);
    // The signature describes one element; the array type adds the leading "a" itself.
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{o(oayays)}", &dict);
    for (const Item& item : items_) {
        // Locked items are left out, as the protocol has it.
        if (locked_ || std::find(wanted.begin(), wanted.end(), item.path) == wanted.end()) continue;
        // Entries and structs take no signature, since their content follows from what is
        // appended.
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        appendPath(entry, item.path);
        appendSecret(entry, session, item.secret, item.contentType);
        dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&out, &dict);
    return reply;
}

// answer() gets here only for the path of an existing item, so there is no case for an unknown
// one.
DBusMessage* FakeSecretService::deleteItem(DBusMessage* call) {
    if (locked_) return error(call, "org.freedesktop.Secret.Error.IsLocked", "collection is locked");
    const std::string path = pathOf(call);
    std::erase_if(items_, [&](const Item& item) { return item.path == path; });
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    // "/" again stands for no prompt: the item is already gone.
    appendPath(it, "/");
    return reply;
}

}  // namespace corvane::testing
