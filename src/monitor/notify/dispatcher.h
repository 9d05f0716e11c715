// Delivers the queued messages (outbox.h) over the channels the settings
// name, on a worker thread of its own: each channel's head is tried when
// due; a failure is tried again after 5 s, then 10 s, 20 s... up to every
// 10 minutes, until the message is 24 hours old, when it is given up with
// the last error (at once for a failure trying again cannot mend). A
// channel's later messages wait behind its head, so they arrive in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "monitor/notify/channel.h"
#include "monitor/notify/outbox.h"

namespace corvane::monitor::notify {

struct DispatcherOptions {
    std::chrono::seconds firstRetry{5};
    std::chrono::seconds longestRetry{std::chrono::minutes(10)};
    std::chrono::seconds giveUpAfter{std::chrono::hours(24)};
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(20)};
    // The test button's sends, all at once: the page waits 8 s for its answer.
    std::chrono::milliseconds testTimeout{std::chrono::seconds(6)};
    // Sent and given-up rows are kept this long for the alert log.
    std::chrono::seconds keepDone{std::chrono::hours(24 * 90)};
    // The time; tests give a clock of their own.
    std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
};

// One channel's answer to the settings page's test button.
struct TestResult {
    std::string channel;
    Error error;  // success when not failed()
};

// The delay before try number `failures` + 1.
std::chrono::seconds retryDelay(int failures, const DispatcherOptions& options);

class Dispatcher {
public:
    // Without an outbox (the history file cannot be used) messages cannot
    // be queued, and enqueue() fails with its error.
    Dispatcher(Expected<std::unique_ptr<Outbox>> outbox, Sender sender, DispatcherOptions options = {});
    ~Dispatcher();  // stops the worker
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The channels messages go to. With `dropRemoved`, the waiting messages
    // of a channel that is gone or now points elsewhere are dropped (the
    // user changed the settings); without it (the first settings of a run,
    // which may have been read without their secrets) they stay, and wait
    // for their channel until given up.
    void setChannels(std::vector<Channel> channels, bool dropRemoved);
    std::vector<Channel> channels() const;

    // Queues `message` for every channel; `alerts` are those it tells of.
    // Fails when the queue cannot be written.
    Error enqueue(const Message& message, const std::vector<AlertRef>& alerts);

    // Sends `message` to every channel now, past the queue, all at once,
    // and answers each channel's outcome in the channels' order.
    std::vector<TestResult> sendNow(const Message& message);

    // Tries every head that is due now; answers when the next one will be
    // (none while nothing waits). The worker's step; tests call it directly.
    std::optional<WallClock::time_point> runDue();

    // Why there is no queue, or success.
    Error queueError() const;

    void start();  // the worker thread
    void stop();

    // For the alert log, and when a daily summary was last queued.
    Expected<std::vector<Delivery>> deliveries(const std::vector<AlertRef>& alerts);
    Expected<std::optional<std::int64_t>> lastQueued(const std::string& event, const std::string& kind);

private:
    // A try's outcome, to be written to the queue.
    struct Outcome {
        enum { sent, retry, givenUp } what = sent;
        std::int64_t at = 0;  // when it was sent or given up; the next try for a retry
        std::string error;
    };
    Error record(std::int64_t id, const Outcome& outcome);
    std::int64_t nowSeconds() const;
    void work();

    const DispatcherOptions options_;
    const Sender sender_;

    mutable std::mutex mutex_;  // guards everything below, never held while sending
    std::unique_ptr<Outbox> outbox_;
    Error outboxError_;
    std::map<std::string, Channel> channels_;
    std::condition_variable wake_;
    bool changed_ = false;
    bool stopping_ = false;
    std::int64_t lastPrune_ = 0;
    bool recovered_ = false;  // the rows a crash left "sending" were re-queued
    // Outcomes the file did not take (it was busy): written again before
    // anything else, and their rows not tried meanwhile, so that a message
    // that left is not sent again.
    std::map<std::int64_t, Outcome> unrecorded_;

    std::mutex runMutex_;  // one runDue() at a time
    std::thread worker_;
};

}  // namespace corvane::monitor::notify
