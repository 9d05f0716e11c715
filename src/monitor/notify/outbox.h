// The queue of messages to the phone, kept in the history file (table
// notify_outbox, history/schema.cpp) so that nothing waiting is lost to a
// restart or a network outage. One row per message and channel; a channel's
// rows go out in the order they were queued, the oldest waiting one first
// (its head), and a row stays after it is sent or given up, for the alert
// log, until it is 90 days old.
//
// A row's life: waiting -> sending -> sent | waiting (a retry) | failed.
// "sending" is written before the message leaves and the outcome after, so
// a crash between the two leaves a row in "sending": the message may or may
// not have arrived. recoverInterrupted() (the first thing a run's
// dispatcher does) turns such a row back into "waiting" once, so it is sent
// once more; a row found in "sending" a second time is given up rather than
// risk a second copy. So no message reaches a channel more than
// twice, and twice only after a crash at that moment.
//
// Not thread-safe: the dispatcher serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "monitor/history/sqlite_db.h"
#include "monitor/notify/channel.h"

namespace corvane::monitor::notify {

// The alert a message tells of, for the alert log; empty for others.
struct AlertRef {
    std::string device;
    std::string kind;
    std::int64_t since = 0;
};

enum class RowState { waiting, sending, sent, failed };

struct QueuedRow {
    std::int64_t id = 0;
    std::string channel;
    Message message;
    std::int64_t created = 0;  // Unix seconds, like every time here
    RowState state = RowState::waiting;
    int attempts = 0;
    std::int64_t nextTry = 0;
    std::optional<std::int64_t> done;  // when it was sent or given up
    std::string error;                 // the last failure, "" when none
};

// What became of one alert's messages on one channel, for the alert log.
struct Delivery {
    AlertRef alert;
    std::string channel;
    std::string event;  // "started" or "ended"
    RowState state = RowState::waiting;
    std::int64_t nextTry = 0;
    std::optional<std::int64_t> done;
    std::string error;
};

std::string_view rowStateName(RowState state);  // "waiting", "sending", "sent", "failed"

class Outbox {
public:
    // Opens the history file at `path`, creating it and its tables like the
    // history store does. Fails with the file's error.
    static Expected<std::unique_ptr<Outbox>> open(const std::string& path, std::chrono::milliseconds busyTimeout);

    // Re-queues the rows a crash left in "sending" (see above); only the
    // one agent that sends may do this, never a copy that hands over to it.
    Error recoverInterrupted();

    // Queues `message` for each of `channels` at once; `alerts` are those
    // it tells of (none for a test or a summary).
    Error enqueue(const std::vector<std::string>& channels, const Message& message, const std::vector<AlertRef>& alerts,
                  std::int64_t now);

    // The head of every channel that has one, oldest first.
    Expected<std::vector<QueuedRow>> heads();

    Error markSending(std::int64_t id);
    Error markSent(std::int64_t id, std::int64_t now);
    Error markRetry(std::int64_t id, std::int64_t nextTry, const std::string& error);
    Error markGivenUp(std::int64_t id, std::int64_t now, const std::string& error);

    // Drops the rows of `channel` still waiting (the channel left the settings).
    Error dropWaiting(const std::string& channel);

    // Every row of the alerts in `alerts`, oldest first.
    Expected<std::vector<Delivery>> deliveries(const std::vector<AlertRef>& alerts);

    // When the latest message with this event and kind ("daily") was queued.
    Expected<std::optional<std::int64_t>> lastQueued(const std::string& event, const std::string& kind);

    // Removes sent and given-up rows done before `before`.
    Error prune(std::int64_t before);

private:
    explicit Outbox(history::sql::Connection db) : db_(std::move(db)) {}
    Error setState(std::int64_t id, const char* sql, std::optional<std::int64_t> a, const std::string* text);
    Error dropLinks();  // of messages no longer kept

    history::sql::Connection db_;
};

// A message as the queue keeps it, and back (nothing for text that is not one).
std::string messageText(const Message& message);
std::optional<Message> messageFromText(std::string_view text);

}  // namespace corvane::monitor::notify
