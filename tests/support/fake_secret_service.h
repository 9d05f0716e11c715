// A desktop keyring of our own for tests: owns org.freedesktop.secrets on a
// (private) bus and answers on a thread of its own, holding items in
// memory. It speaks the plain algorithm only and has one collection, the
// `default` alias, which a test can lock: unlocking it then needs a prompt,
// as a real keyring's password dialog.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class FakeSecretService {
public:
    struct Item {
        std::string path;
        std::string label;
        std::map<std::string, std::string> attributes;
        std::string secret;
        std::string contentType;
    };

    // Connects to `address` and owns the name; a test fails when it cannot.
    // Without `withDefault` ReadAlias("default") answers "/".
    explicit FakeSecretService(const std::string& address, bool withDefault = true);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Leaves the bus, as when the keyring daemon ends: the sessions go.
    void stop();

    std::vector<Item> items() const;
    void setLocked(bool locked);
    // Answers every later call of `member` ("CreateItem", ...) with an
    // error whose message quotes the call's arguments, secrets included, as
    // a careless keyring might.
    void failCalls(const std::string& member);

    // The algorithms OpenSession was asked for, in order.
    std::vector<std::string> sessionsAsked() const;
    // Prompts handed out, shown (Prompt called) and dismissed.
    int promptsMade() const;
    int promptsShown() const;
    int promptsDismissed() const;

private:
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self);
    DBusMessage* answer(DBusMessage* call);
    DBusMessage* openSession(DBusMessage* call);
    DBusMessage* unlock(DBusMessage* call);
    DBusMessage* searchItems(DBusMessage* call, bool splitLocked);
    DBusMessage* createItem(DBusMessage* call);
    DBusMessage* getSecrets(DBusMessage* call);
    DBusMessage* deleteItem(DBusMessage* call);
    std::vector<std::string> matching(const std::map<std::string, std::string>& attributes) const;

    bool withDefault_;
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    std::vector<Item> items_;
    std::vector<std::string> sessions_;  // open session paths
    std::vector<std::string> sessionsAsked_;
    std::vector<std::string> failing_;
    bool locked_ = false;
    int nextItem_ = 1;
    int promptsMade_ = 0;
    int promptsShown_ = 0;
    int promptsDismissed_ = 0;
};

}  // namespace corvane::testing
