/*
 * Keeps secrets in the session's keyring through the Secret Service interface on D-Bus, and
 * chooses between that keyring and the file keeper. A Connection holds the bus, the session and
 * the default collection, and has one method for each step of the protocol. SecretServiceKeeper
 * runs its operations on it through withConnection, under a mutex, and reconnects once when the
 * keyring or the bus has gone away. openSecretKeeper tries the keyring first, moves over what an
 * earlier run left in the file, and returns the file keeper when the keyring cannot be used.
 */
#include "monitor/desktop/secret_store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/files.h"
#include "monitor/desktop/bus_connection.h"
#include "monitor/desktop/dbus_message.h"

namespace corvane::monitor::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr std::string_view kApplication = "corvane-monitor";
constexpr std::string_view kWhat = "chaveiro da sessão";
// "No object", "no prompt": the protocol's empty object path.
constexpr std::string_view kNone = "/";

// Errors after which the call is worth one more try on a fresh connection
// and session: the keyring was restarted under us, or the bus went away.
constexpr std::array kStale = {"org.freedesktop.Secret.Error.NoSession", "org.freedesktop.DBus.Error.UnknownObject",
                               "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.Disconnected"};

// libdbus returns null when it is out of memory; Connection::call turns that into an error.
MessagePtr newCall(const std::string& path, const char* interface, const char* method) {
    return MessagePtr(dbus_message_new_method_call(kService, path.c_str(), interface, method));
}

// Readers for the few shapes the keyring answers with; each moves past
// what it read and fails (false) on anything else.
bool readObjectPath(DBusMessageIter& it, std::string& out) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) return false;
    const char* p = nullptr;
    dbus_message_iter_get_basic(&it, &p);
    // The pointer belongs to the message, so the text is copied before the reply is freed.
    out = p;
    dbus_message_iter_next(&it);
    return true;
}

bool readObjectPaths(DBusMessageIter& it, std::vector<std::string>& out) {
    // The element type is known even for an empty array, so an empty list is accepted and gives an
    // empty vector.
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_OBJECT_PATH)
        return false;
    DBusMessageIter items;
    dbus_message_iter_recurse(&it, &items);
    out.clear();
    // Ends at the end of the array, where the iterator's type is no longer an object path.
    for (std::string path; readObjectPath(items, path);) out.push_back(path);
    dbus_message_iter_next(&it);
    return true;
}

bool readBytes(DBusMessageIter& it, std::string& out) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&it, &bytes);
    const char* data = nullptr;
    int count = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &count);
    // For an empty array the data pointer may be null, which assign must not be given.
    out.assign(data ? data : "", static_cast<std::size_t>(count));
    dbus_message_iter_next(&it);
    return true;
}

// The value of a Secret struct (oayays: session, parameters, value,
// content type).
bool readSecret(DBusMessageIter& it, std::string& value) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    std::string session, parameters;
    // The fields must be read in this order to reach the value. The content type after it is left
    // unread: moving the outer iterator skips the whole struct.
    if (!readObjectPath(fields, session) || !readBytes(fields, parameters) || !readBytes(fields, value)) return false;
    dbus_message_iter_next(&it);
    return true;
}

// The secret's own text taken out of an error's, in case a keyring or the
// bus ever quotes what it was sent.
Error withoutSecret(Error error, const std::string& secret) {
    // An empty secret would be found at every position and the loop below would never end, so it
    // is returned untouched.
    if (!error || secret.empty() || error.text().find(secret) == std::string::npos) return error;
    std::string text = error.text();
    // The search goes on behind the three asterisks just written; otherwise a secret of "*" would
    // be found in its own replacement again and again.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return Error::message(std::move(text));
}

Error malformed(std::string_view method) {
    return Error::message(std::string(kWhat) + ": resposta inesperada a " + std::string(method));
}

}  // namespace

// One private connection to the bus with an open session of the plain
// algorithm: the secret crosses the bus unencrypted, which is what the
// keyring's own clients on this desktop do too. The bus is a local socket of
// the user's session; the only other party that sees the message is the bus
// daemon, which runs as the user.
struct SecretServiceKeeper::Connection {
    DBusConnection* bus = nullptr;
    // Applies to each call, not to a whole operation: get makes three calls, Unlock, SearchItems
    // and GetSecrets, and can wait nearly three times this long.
    std::chrono::milliseconds timeout{};
    // Empty until openSession has succeeded; the destructor relies on that.
    std::string session;
    // Looked up once per connection, in connect(); put creates its items there and unlock asks for
    // it.
    std::string collection;
    std::string lastErrorName;  // of the last failed call, for the retry

    // Gives up the session before the bus it lives on. When OpenSession failed there is no session
    // to close, only the bus.
    ~Connection() {
        if (!bus) return;
        if (!session.empty()) send(bus, newCall(session, kSessionInterface, "Close"));
        closeBus(bus);
    }

    // Sends `message` and waits for its reply. Fails with the error the
    // keyring or the bus answered.
    Expected<MessagePtr> call(MessagePtr message, std::string_view method) {
        // Cleared first, so that stale() judges the latest call and not an earlier failure.
        lastErrorName.clear();
        if (!message) return fail(Error::message(std::string(kWhat) + ": sem memória para " + std::string(method)));
        BusError error;
        MessagePtr reply(dbus_connection_send_with_reply_and_block(bus, message.get(),
                                                                   static_cast<int>(timeout.count()), &error.error));
        // Nobody else reads this connection: drop what came besides the reply
        // (the bus's NameAcquired) rather than let it pile up.
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        if (reply) return reply;
        // Stays empty when a reply arrived, even one the readers then reject, so a malformed
        // answer alone does not lead to a retry.
        if (error.error.name) lastErrorName = error.error.name;
        return fail(error.toError(std::string(kWhat) + ": " + std::string(method)));
    }

    // Tells a lost connection or session from a refusal. A plain timeout is not in the list:
    // repeating the call would only make the user wait again.
    bool stale() const {
        if (!dbus_connection_get_is_connected(bus)) return true;
        for (const char* name : kStale)
            if (lastErrorName == name) return true;
        return false;
    }

    // Dismisses a prompt the keyring handed back, so that no dialog waits
    // for a user who will never be asked.
    void dismiss(const std::string& prompt) {
        (void)call(newCall(prompt, kPromptInterface, "Dismiss"), "Dismiss");
    }

    // Fails when the keyring asks for a prompt to go on.
    Error refusePrompt(const std::string& prompt, std::string_view doing) {
        // The empty path means the keyring finished the work without asking anyone.
        if (prompt == kNone) return {};
        dismiss(prompt);
        return Error::message(std::string(kWhat) + ": " + std::string(doing) +
                              " pediria confirmação ou senha ao usuário; o Corvane não pede");
    }

    Error openSession() {
        MessagePtr message = newCall(kServicePath, kServiceInterface, "OpenSession");
        // With the plain algorithm there are no keys to agree on, so the input is only a
        // placeholder of the type the method requires.
        Writer(message.get()).string("plain").variant("s", [](Writer& v) { v.string(""); });
        auto reply = call(std::move(message), "OpenSession");
        if (!reply) return reply.error();
        DBusMessageIter it;
        if (!dbus_message_iter_init(reply->get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
            return malformed("OpenSession");
        // The first value is the algorithm's output, which plain does not use; the session path
        // comes after it.
        dbus_message_iter_next(&it);
        if (!readObjectPath(it, session)) return malformed("OpenSession");
        return {};
    }

    Error findDefaultCollection() {
        MessagePtr message = newCall(kServicePath, kServiceInterface, "ReadAlias");
        Writer(message.get()).string("default");
        auto reply = call(std::move(message), "ReadAlias");
        if (!reply) return reply.error();
        DBusMessageIter it;
        if (!dbus_message_iter_init(reply->get(), &it) || !readObjectPath(it, collection))
            return malformed("ReadAlias");
        // Without a default collection put would have nowhere to create an item, so connecting
        // fails here.
        if (collection == kNone) return Error::message(std::string(kWhat) + ": não há coleção padrão");
        return {};
    }

    // Unlocks the default collection when that needs no prompt; an unlocked
    // one is answered at once.
    Error unlock() {
        MessagePtr message = newCall(kServicePath, kServiceInterface, "Unlock");
        const std::array<std::string, 1> objects{collection};
        Writer(message.get()).array(DBUS_TYPE_OBJECT_PATH_AS_STRING, [&](Writer& a) {
            a.objectPath(objects[0].c_str());
        });
        auto reply = call(std::move(message), "Unlock");
        if (!reply) return reply.error();
        DBusMessageIter it;
        // Read only to reach the prompt behind it; the prompt alone decides the result.
        std::vector<std::string> unlocked;
        std::string prompt;
        if (!dbus_message_iter_init(reply->get(), &it) || !readObjectPaths(it, unlocked) ||
            !readObjectPath(it, prompt))
            return malformed("Unlock");
        // A prompt here means that the collection is locked and needs the user's password.
        return refusePrompt(prompt, "destrancar a coleção padrão");
    }

    // The unlocked and locked items of ours under `key`.
    Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> search(const std::string& key) {
        // Both attributes must be the ones put writes, or stored secrets would no longer be found.
        // The application name keeps other programs' items with the same key out of the result.
        MessagePtr message = newCall(kServicePath, kServiceInterface, "SearchItems");
        Writer(message.get()).array("{ss}", [&](Writer& a) {
            a.dictEntry([&](Writer& e) { e.string("application").string(kApplication); });
            a.dictEntry([&](Writer& e) { e.string("key").string(key); });
        });
        auto reply = call(std::move(message), "SearchItems");
        if (!reply) return fail(reply.error());
        DBusMessageIter it;
        std::pair<std::vector<std::string>, std::vector<std::string>> found;
        // The order is fixed by the protocol: unlocked items first, locked ones second.
        if (!dbus_message_iter_init(reply->get(), &it) || !readObjectPaths(it, found.first) ||
            !readObjectPaths(it, found.second))
            return fail(malformed("SearchItems"));
        return found;
    }

    Error put(const std::string& key, const std::string& secret) {
        // Repeated before each operation because the user may lock the keyring at any time after
        // connect().
        if (Error e = unlock()) return e;
        MessagePtr message = newCall(collection, kCollectionInterface, "CreateItem");
        // Gives the empty byte arrays below a valid address; with a length of 0 the byte itself is
        // not sent.
        static constexpr std::uint8_t kNoParameters = 0;
        const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
        // The arguments must follow the method's signature: the properties (a{sv}), the secret
        // (oayays), then the replace flag.
        Writer(message.get())
            .array("{sv}",
                   [&](Writer& properties) {
                       properties.entry("org.freedesktop.Secret.Item.Label", "s",
                                        [&](Writer& v) { v.string("Corvane Monitor: " + key); });
                       properties.entry("org.freedesktop.Secret.Item.Attributes", "a{ss}", [&](Writer& v) {
                           v.array("{ss}", [&](Writer& a) {
                               a.dictEntry([&](Writer& e) { e.string("application").string(kApplication); });
                               a.dictEntry([&](Writer& e) { e.string("key").string(key); });
                           });
                       });
                   })
            .structure([&](Writer& s) {
                // Ties the value to this session. After a keyring restart the path is unknown
                // there, and withConnection retries with a new one.
                s.objectPath(session.c_str())
                    .bytes({&kNoParameters, 0})
                    .bytes(value.empty() ? std::span<const std::uint8_t>(&kNoParameters, 0) : value)
                    .string("text/plain");
            })
            .boolean(true);  // replace the item with the same attributes
        auto reply = call(std::move(message), "CreateItem");
        if (!reply) return reply.error();
        DBusMessageIter it;
        std::string item, prompt;
        if (!dbus_message_iter_init(reply->get(), &it) || !readObjectPath(it, item) || !readObjectPath(it, prompt))
            return malformed("CreateItem");
        // When the keyring asks for a prompt the item has not been stored yet, so this is a
        // failure although the call itself was answered.
        return refusePrompt(prompt, "guardar o segredo");
    }

    // An empty optional means that no item exists under the key. A locked item is an error
    // instead, so that the caller does not take the secret for one never set.
    Expected<std::optional<std::string>> get(const std::string& key) {
        if (Error e = unlock()) return fail(e);
        auto found = search(key);
        if (!found) return fail(found.error());
        if (found->first.empty()) {
            // Unlocking the default collection does not rule out a locked match, because the
            // search covers the other collections too.
            if (found->second.empty()) return std::optional<std::string>{};
            return fail(Error::message(std::string(kWhat) + ": o segredo está numa coleção trancada"));
        }
        // When several items match, the first unlocked one is used.
        const std::string& item = found->first.front();
        MessagePtr message = newCall(kServicePath, kServiceInterface, "GetSecrets");
        Writer(message.get())
            .array(DBUS_TYPE_OBJECT_PATH_AS_STRING, [&](Writer& a) { a.objectPath(item.c_str()); })
            .objectPath(session.c_str());
        auto reply = call(std::move(message), "GetSecrets");
        if (!reply) return fail(reply.error());
        DBusMessageIter it;
        if (!dbus_message_iter_init(reply->get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
            dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY)
            return fail(malformed("GetSecrets"));
        DBusMessageIter entries;
        dbus_message_iter_recurse(&it, &entries);
        // The reply maps item paths to secrets; the path is compared rather than trusting that the
        // only entry is the one asked for.
        for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&entries, &entry);
            std::string path, value;
            if (!readObjectPath(entry, path) || !readSecret(entry, value)) return fail(malformed("GetSecrets"));
            if (path == item) return std::optional<std::string>(std::move(value));
        }
        // The item was found a moment ago, so a reply without it is an error and not an absent
        // secret.
        return fail(Error::message(std::string(kWhat) + ": o segredo encontrado não foi entregue"));
    }

    // Deletes every unlocked item under the key; finding none is a success. A failure midway
    // leaves the earlier ones deleted, and a second call takes up those that remain.
    Error erase(const std::string& key) {
        if (Error e = unlock()) return e;
        auto found = search(key);
        if (!found) return found.error();
        for (const std::string& item : found->first) {
            auto reply = call(newCall(item, kItemInterface, "Delete"), "Delete");
            if (!reply) return reply.error();
            DBusMessageIter it;
            std::string prompt;
            if (!dbus_message_iter_init(reply->get(), &it) || !readObjectPath(it, prompt)) return malformed("Delete");
            if (Error e = refusePrompt(prompt, "apagar o segredo")) return e;
        }
        // Checked after the deletions: what could be erased is gone, but the caller still learns
        // that a copy remains.
        if (!found->second.empty())
            return Error::message(std::string(kWhat) + ": o segredo está numa coleção trancada");
        return {};
    }
};

namespace {

// Gives a connection that is ready for use, or an error. The order matters: unlock needs the path
// that findDefaultCollection stores, and put and get need the session.
Expected<std::unique_ptr<SecretServiceKeeper::Connection>> connect(const BusAddress& bus,
                                                                   std::chrono::milliseconds timeout) {
    auto connected = connectBus(bus, timeout);
    if (!connected) return fail(connected.error());
    auto connection = std::make_unique<SecretServiceKeeper::Connection>();
    // From here on the Connection owns the bus, so each failing step below closes it through the
    // destructor.
    connection->bus = *connected;
    connection->timeout = timeout;
    if (Error e = connection->openSession()) return fail(e);
    if (Error e = connection->findDefaultCollection()) return fail(e);
    // Shows already at connecting whether the keyring works without a prompt, which lets
    // openSecretKeeper fall back to the file at once.
    if (Error e = connection->unlock()) return fail(e);
    return connection;
}

}  // namespace

SecretServiceKeeper::SecretServiceKeeper(BusAddress bus, std::chrono::milliseconds timeout)
    : bus_(std::move(bus)), timeout_(timeout) {}

// Defined here, where Connection is a complete type, as the unique_ptr needs in order to delete
// it.
SecretServiceKeeper::~SecretServiceKeeper() = default;

// Connects before the keeper exists, so a caller that gets one knows the keyring answered.
Expected<std::unique_ptr<SecretServiceKeeper>> SecretServiceKeeper::open(const BusAddress& bus,
                                                                         std::chrono::milliseconds timeout) {
    auto connection = connect(bus, timeout);
    if (!connection) return fail(connection.error());
    std::unique_ptr<SecretServiceKeeper> keeper(new SecretServiceKeeper(bus, timeout));
    keeper->connection_ = std::move(*connection);
    return keeper;
}

namespace {

// Runs `operation` on the keeper's connection, connecting first when there
// is none, and once more on a fresh connection when the first try found the
// connection or session gone.
template <class Result, class F>
Result withConnection(std::unique_ptr<SecretServiceKeeper::Connection>& connection, const BusAddress& bus,
                      std::chrono::milliseconds timeout, F&& operation) {
    // The two result types report failure differently: Error through failed(), Expected through
    // has_value().
    const auto failed = [](const Result& r) {
        if constexpr (std::is_same_v<Result, Error>) {
            return r.failed();
        } else {
            return !r.has_value();
        }
    };
    // The caller must hold the keeper's mutex, since this replaces the connection. If the first
    // try fails with NoSession, the connection is dropped, a new one is made and the operation
    // runs again from its start; a second stale failure is returned. The repeat does no harm: put
    // replaces the item with the same attributes, and erase searches anew.
    for (int attempt = 0;; ++attempt) {
        if (!connection) {
            auto fresh = connect(bus, timeout);
            // A failed connect is returned at once, without using the second try; the empty
            // connection makes the next operation connect again.
            if (!fresh) {
                if constexpr (std::is_same_v<Result, Error>) {
                    return fresh.error();
                } else {
                    return fail(fresh.error());
                }
            }
            connection = std::move(*fresh);
        }
        Result result = operation(*connection);
        // Success and real refusals, such as a prompt or a locked collection, end here and keep
        // the connection.
        if (!failed(result) || !connection->stale()) return result;
        // Also done after the second try, so that the next operation does not start on a
        // connection known to be dead.
        connection.reset();
        if (attempt == 1) return result;
    }
}

}  // namespace

Error SecretServiceKeeper::put(const std::string& key, const std::string& secret) {
    std::lock_guard lock(mutex_);
    Error e = withConnection<Error>(connection_, bus_, timeout_,
                                    [&](Connection& c) { return c.put(key, secret); });
    // put is the one operation that sends the secret, so it is the one whose error could quote it.
    return withoutSecret(std::move(e), secret);
}

Expected<std::optional<std::string>> SecretServiceKeeper::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    return withConnection<Expected<std::optional<std::string>>>(connection_, bus_, timeout_,
                                                                [&](Connection& c) { return c.get(key); });
}

Error SecretServiceKeeper::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    return withConnection<Error>(connection_, bus_, timeout_, [&](Connection& c) { return c.erase(key); });
}

// Always returns a keeper; each reason for using the file, and the outcome of a move, goes to the
// log if there is one.
std::unique_ptr<SecretKeeper> openSecretKeeper(const SecretKeeperOptions& options) {
    const auto say = [&](const std::string& text) {
        if (options.log) options.log(text);
    };
    // A path that cannot be determined is not fatal: the keyring works without it, and the file
    // keeper reports the error when used.
    const Expected<std::string> path = options.filePath ? Expected<std::string>(*options.filePath) : secretFilePath();
    auto file = std::make_unique<FileSecretKeeper>(path, options.log);
    constexpr std::string_view kFallback = "segredos guardados num arquivo do Corvane, não no chaveiro da sessão: ";
    auto bus = sessionBusAddress();
    if (!bus) {
        say(std::string(kFallback) + bus.error().text());
        return file;
    }
    auto keyring = SecretServiceKeeper::open(*bus, options.timeout);
    if (!keyring) {
        say(std::string(kFallback) + keyring.error().text());
        return file;
    }
    // Without a path there is no file to take secrets from.
    if (!path) return std::move(*keyring);

    // Secrets kept in the file at a time the keyring was not there.
    auto secrets = file->all();
    if (!secrets) {
        say("os segredos de " + *path + " não foram lidos e o arquivo ficou como está: " + secrets.error().text());
        // The unreadable file is neither changed nor deleted, and new secrets go to the keyring.
        return std::move(*keyring);
    }
    // An existing file without secrets goes on: the loop has nothing to copy and the file is
    // removed below.
    if (secrets->empty() && !files::exists(*path)) return std::move(*keyring);
    // The file is removed only after every secret has been stored. If the third of five fails, the
    // file still holds all five and stays in use; the next run copies them again, replacing the
    // two already in the keyring.
    for (const auto& [key, secret] : *secrets) {
        if (Error e = (*keyring)->put(key, secret)) {
            say(std::string(kFallback) + "os de " + *path + " não puderam ir para o chaveiro: " + e.text());
            return file;
        }
    }
    if (Error e = file->remove()) {
        // The copies in the keyring are complete at this point, so the keyring is used even though
        // the file could not be deleted.
        say("segredos copiados de " + *path + " para o chaveiro da sessão, mas o arquivo ficou: " + e.text());
    } else {
        say("segredos movidos de " + *path + " para o chaveiro da sessão");
    }
    return std::move(*keyring);
}

}  // namespace corvane::monitor::desktop
