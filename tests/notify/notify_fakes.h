// Fakes shared by the notification tests: a clock the test moves, a sender
// that records what it was given and answers as told, and a secret keeper
// in memory.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/notify/channel.h"
#include "monitor/desktop/secret_keeper.h"

namespace corvane::monitor::notify::testing {

// Unix seconds at which the fake clock starts. Expected times are written as offsets from it, such
// as T0 + 5 for the first retry.
inline constexpr std::int64_t T0 = 1'700'000'000;

// Time stands still unless a test moves it, by advance() or by setting `now`, so days of retries
// run without waiting.
struct FakeClock {
    WallClock::time_point now = WallClock::time_point(std::chrono::seconds(T0));
    void advance(std::chrono::seconds by) { now += by; }
};

struct Sent {
    std::string channel;
    std::string text;
    std::int64_t at = 0;
};

// Stands in for the real sending. The function from sender() points back at this object, so the
// object and its clock must outlive whoever holds that function. The mutex lets a test read the
// records while a worker thread is sending.
class FakeSender {
public:
    explicit FakeSender(const FakeClock& clock) : clock_(clock) {}

    // Every send fails with `text` while down (permanently when told so).
    void setDown(bool down, bool permanent = false) {
        std::lock_guard lock(mutex_);
        down_ = down;
        permanent_ = permanent;
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Counts failed sends as well, unlike sent(), which holds only those that succeeded.
    int tries() const {
        std::lock_guard lock(mutex_);
        return tries_;
    }
    std::vector<std::int64_t> triedAt() const {
        std::lock_guard lock(mutex_);
        return triedAt_;
    }

    Sender sender() {
        return [this](const Channel& channel, const Message& message, std::chrono::milliseconds) {
            std::lock_guard lock(mutex_);
            ++tries_;
            // The try is recorded before down_ is looked at, so triedAt() shows the failed tries
            // and with them the retry schedule.
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock_.now.time_since_epoch()).count();
            triedAt_.push_back(at);
            if (down_) return SendOutcome{Error::message("conexão recusada por " + channel.id), permanent_};
            sent_.push_back({channel.id, message.text, at});
            return SendOutcome{};
        };
    }

private:
    const FakeClock& clock_;
    mutable std::mutex mutex_;
    bool down_ = false;
    bool permanent_ = false;
    int tries_ = 0;
    std::vector<std::int64_t> triedAt_;
    std::vector<Sent> sent_;
};

// LockedKeeper builds on this and replaces only get(), which is how the tests tell an unreadable
// secret from an absent one.
class MemoryKeeper : public desktop::SecretKeeper {
public:
    Error put(const std::string& key, const std::string& secret) override {
        secrets[key] = secret;
        return {};
    }
    Expected<std::optional<std::string>> get(const std::string& key) override {
        const auto it = secrets.find(key);
        // An unknown key is an empty optional, not an error.
        if (it == secrets.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Error erase(const std::string& key) override {
        secrets.erase(key);
        return {};
    }
    std::string where() const override { return "file"; }

    // Public so that tests can check directly which secrets were kept or removed.
    std::map<std::string, std::string> secrets;
};

inline Channel telegram() {
    Channel c;
    c.id = "telegram";
    c.kind = ChannelKind::telegram;
    c.botToken = "123456:ABCDEFsecret";
    c.chatId = "42";
    return c;
}

// The id carries the position in the settings, counted from 0: webhook(1, url) is "webhook:1".
inline Channel webhook(int n, std::string url) {
    Channel c;
    c.id = "webhook:" + std::to_string(n);
    c.kind = ChannelKind::webhook;
    c.url = std::move(url);
    return c;
}

// Fills in just enough to be queued and sent; tests tell messages apart by their text.
inline Message textMessage(std::string text) {
    Message m;
    m.event = "started";
    m.kind = "offline";
    m.title = "Offline";
    m.text = std::move(text);
    return m;
}

}  // namespace corvane::monitor::notify::testing
