/*
 * Delivers messages to the configured channels through a stored queue, the outbox, so that a
 * failed send can be tried again later. enqueue() stores a message for the current channels and
 * wakes the worker thread; work() calls runDue(), which sends what is due, records each outcome
 * and returns when it next has something to do. sendNow() bypasses the queue and reports straight
 * back. mutex_ guards the outbox and the channels and is released during a queued send, while
 * runMutex_ keeps a second run from starting meanwhile.
 */
#include "monitor/notify/dispatcher.h"

#include <algorithm>

#include "monitor/notify/notify_settings.h"

namespace corvane::monitor::notify {
namespace {

// Leaves the id out: setChannels() compares two channels of the same id and needs to know whether
// messages would still go to the same place.
bool sameDestination(const Channel& a, const Channel& b) {
    return a.kind == b.kind && a.botToken == b.botToken && a.chatId == b.chatId && a.url == b.url &&
           a.format == b.format;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty `what` is found at every position, so the loop would not end. Channels pass one
    // here when they have no bot token.
    if (what.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains `what` is not
    // replaced again: "a" to "aa" turns "ba" into "baa" and stops.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// A sender's error may quote the address it failed on; what is kept and
// shown never holds the channel's secrets.
std::string scrubbed(std::string text, const Channel& channel) {
    replaceAll(text, channel.botToken, masked(channel.botToken));
    // The secret is looked for without its first character, "/abc" as "abc"; the size check keeps
    // that remainder from being empty.
    if (const auto parts = splitUrl(channel.url); parts && parts->secret.size() > 1) {
        replaceAll(text, parts->secret.substr(1), masked(parts->secret));
    }
    return text;
}

std::int64_t secondsOf(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Doubles from firstRetry with each failure up to longestRetry. With 30 s and 3600 s, failures 1,
// 2 and 3 wait 30, 60 and 120 s, and the 8th would wait 3840 s, cut to 3600. The loop ends once
// the limit is reached, so a large count cannot overflow.
std::chrono::seconds retryDelay(int failures, const DispatcherOptions& options) {
    std::chrono::seconds delay = options.firstRetry;
    for (int i = 1; i < failures && delay < options.longestRetry; ++i) delay *= 2;
    return std::min(delay, options.longestRetry);
}

Dispatcher::Dispatcher(Expected<std::unique_ptr<Outbox>> outbox, Sender sender, DispatcherOptions options)
    : options_(std::move(options)), sender_(std::move(sender)) {
    // A failed or null outbox does not stop construction: the reason is kept for queueError() and
    // enqueue(), and sendNow() works without a queue.
    if (outbox && *outbox) {
        outbox_ = std::move(*outbox);
    } else {
        outboxError_ = outbox ? Error::message("sem arquivo de histórico") : outbox.error();
    }
}

Error Dispatcher::queueError() const {
    std::lock_guard lock(mutex_);
    return outboxError_;
}

// Joins the worker first; destroying a std::thread that is still joinable ends the program.
Dispatcher::~Dispatcher() { stop(); }

std::int64_t Dispatcher::nowSeconds() const { return secondsOf(options_.now()); }

void Dispatcher::setChannels(std::vector<Channel> channels, bool dropRemoved) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Channel> next;
    // Of channels with the same id the first is kept, as emplace does not overwrite.
    for (Channel& channel : channels) next.emplace(channel.id, std::move(channel));
    if (dropRemoved && outbox_) {
        for (const auto& [id, old] : channels_) {
            const auto kept = next.find(id);
            // A channel that kept its id but changed its address or token counts as removed, so
            // messages meant for the old destination do not go to the new one. This compares with
            // channels_ and so has to run before it is replaced.
            if (kept == next.end() || !sameDestination(old, kept->second)) (void)outbox_->dropWaiting(id);
        }
    }
    channels_ = std::move(next);
    changed_ = true;
    wake_.notify_all();
}

std::vector<Channel> Dispatcher::channels() const {
    std::lock_guard lock(mutex_);
    std::vector<Channel> out;
    for (const auto& [id, channel] : channels_) out.push_back(channel);
    return out;
}

Error Dispatcher::enqueue(const Message& message, const std::vector<AlertRef>& alerts) {
    std::lock_guard lock(mutex_);
    if (!outbox_) return Error::wrap("a fila de notificações não está disponível: %w", outboxError_);
    // With no channel set up, nothing is stored and the call succeeds.
    if (channels_.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& [id, channel] : channels_) ids.push_back(id);
    if (Error e = outbox_->enqueue(ids, message, alerts, nowSeconds())) {
        return Error::wrap("não foi possível pôr a notificação na fila: %w", e);
    }
    changed_ = true;
    wake_.notify_all();
    return {};
}

// Blocks until every send is done, about as long as the slowest one, since each channel has its
// own thread. `out` has its full size beforehand and each thread writes only its own element, so
// no lock is needed.
std::vector<TestResult> Dispatcher::sendNow(const Message& message) {
    const std::vector<Channel> targets = channels();
    std::vector<TestResult> out(targets.size());
    std::vector<std::thread> sends;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        sends.emplace_back([&, i] {
            const Error error = sender_(targets[i], message, options_.testTimeout).error;
            out[i] = {targets[i].id, error.failed() ? Error::message(scrubbed(error.text(), targets[i])) : Error{}};
        });
    }
    for (std::thread& send : sends) send.join();
    return out;
}

// Needs mutex_ held and an outbox present. outcome.at is the time of the next try for a retry, and
// the time the send finished otherwise.
Error Dispatcher::record(std::int64_t id, const Outcome& outcome) {
    switch (outcome.what) {
        case Outcome::sent: return outbox_->markSent(id, outcome.at);
        case Outcome::retry: return outbox_->markRetry(id, outcome.at, outcome.error);
        case Outcome::givenUp: return outbox_->markGivenUp(id, outcome.at, outcome.error);
    }
    return {};
}

std::optional<WallClock::time_point> Dispatcher::runDue() {
    // Taken before mutex_ and held for the whole run, including the sends, during which mutex_ is
    // free.
    std::lock_guard run(runMutex_);
    std::unique_lock lock(mutex_);
    if (!outbox_) return std::nullopt;
    const std::int64_t now = nowSeconds();
    // Here rather than at open: the agent opens its queue before it knows
    // whether it runs or hands over to a copy already running.
    if (!recovered_) {
        if (Error e = outbox_->recoverInterrupted()) return options_.now() + options_.firstRetry;
        recovered_ = true;
    }
    // Outcomes the outbox could not store earlier are written first. While one remains, nothing is
    // sent: the stored queue does not yet know of that result, and a message already delivered
    // could go out twice.
    std::erase_if(unrecorded_, [this](const auto& entry) { return !record(entry.first, entry.second).failed(); });
    if (!unrecorded_.empty()) return options_.now() + options_.firstRetry;
    if (now - lastPrune_ >= 3600) {
        (void)outbox_->prune(now - options_.keepDone.count());
        lastPrune_ = now;
    }
    auto heads = outbox_->heads();
    if (!heads) return options_.now() + options_.longestRetry;  // the file is busy or failing: later
    std::optional<std::int64_t> next;
    // Keeps the earliest of the times given: 500 and then 300 leaves 300.
    const auto later = [&next](std::int64_t t) { next = next ? std::min(*next, t) : t; };
    for (const QueuedRow& head : *heads) {
        // Read anew for each row, as the send before it may have taken a while.
        const std::int64_t t = nowSeconds();
        const bool expired = t - head.created >= options_.giveUpAfter.count();
        const auto channel = channels_.find(head.channel);
        if (channel == channels_.end()) {
            // Its channel is not (yet) in the settings: it waits, within the 24 hours.
            if (expired) {
                (void)outbox_->markGivenUp(head.id, t, head.error.empty() ? "canal não configurado" : head.error);
                // The row is out of the way, so another run is asked for at once.
                later(t);
            } else {
                later(head.created + options_.giveUpAfter.count());
            }
            continue;
        }
        // Age is not checked here: a row past giveUpAfter whose channel exists still gets a try,
        // and is given up only if that fails.
        if (head.nextTry > t) {
            later(head.nextTry);
            continue;
        }
        // Stored before sending. If that fails, the message is not sent in this run.
        if (Error e = outbox_->markSending(head.id)) {
            later(t + options_.firstRetry.count());
            continue;
        }
        // A copy, because setChannels() may replace channels_ while the lock is released, leaving
        // the iterator invalid.
        const Channel target = channel->second;
        lock.unlock();
        const SendOutcome outcome = sender_(target, head.message, options_.sendTimeout);
        lock.lock();
        const std::int64_t after = nowSeconds();
        const std::string error = outcome.error.failed() ? scrubbed(outcome.error.text(), target) : std::string();
        Outcome result{Outcome::sent, after, error};
        if (outcome.error.failed()) {
            if (outcome.permanent || after - head.created >= options_.giveUpAfter.count()) {
                result.what = Outcome::givenUp;
            } else {
                result.what = Outcome::retry;
                // attempts does not yet count the failure just seen, hence the + 1: a first
                // failure, with attempts at 0, waits firstRetry.
                result.at = after + retryDelay(head.attempts + 1, options_).count();
            }
        }
        if (record(head.id, result)) {
            // The send has happened but its result is not stored; it is kept in memory for the
            // next run to write.
            unrecorded_.emplace(head.id, result);
            later(after + options_.firstRetry.count());
            continue;
        }
        // The channel's next message may be waiting.
        later(result.what == Outcome::retry ? result.at : after);
    }
    if (!next) return std::nullopt;
    return WallClock::time_point(std::chrono::seconds(*next));
}

void Dispatcher::start() {
    std::lock_guard lock(mutex_);
    // A second start() does nothing while a worker exists. After stop() the thread is no longer
    // joinable, and a new one can be started.
    if (worker_.joinable()) return;
    stopping_ = false;
    worker_ = std::thread([this] { work(); });
}

void Dispatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Joined without mutex_, which the worker needs to see stopping_. A run under way is finished
    // first, with the sends it still has to make.
    if (worker_.joinable()) worker_.join();
}

void Dispatcher::work() {
    for (;;) {
        const auto next = runDue();
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        // Something was queued or the channels changed since the last check, perhaps after
        // runDue() had read its rows, so it runs again without waiting.
        if (changed_) {
            changed_ = false;
            continue;
        }
        // The wall clock may jump; waking at least once a minute bounds that.
        auto until = options_.now() + std::chrono::minutes(1);
        if (next && *next < until) until = *next;
        // The 100 ms floor keeps the loop from spinning when `next` is already past: a time two
        // seconds ago still waits 100 ms.
        wake_.wait_for(lock, std::max<WallClock::duration>(until - options_.now(), std::chrono::milliseconds(100)),
                       [this] { return stopping_ || changed_; });
        if (stopping_) return;
        changed_ = false;
    }
}

Expected<std::vector<Delivery>> Dispatcher::deliveries(const std::vector<AlertRef>& alerts) {
    std::lock_guard lock(mutex_);
    if (!outbox_) return fail(outboxError_);
    return outbox_->deliveries(alerts);
}

// Without an outbox this fails, which differs from a success holding an empty optional.
Expected<std::optional<std::int64_t>> Dispatcher::lastQueued(const std::string& event, const std::string& kind) {
    std::lock_guard lock(mutex_);
    if (!outbox_) return fail(outboxError_);
    return outbox_->lastQueued(event, kind);
}

}  // namespace corvane::monitor::notify
