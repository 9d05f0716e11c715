/*
 * A queue drained by one thread that starts on demand: ask() appends under mutex_ and wakes run(),
 * which calls read_ and then answer_ with the mutex released.
 */
#include "monitor/history/past_reader.h"

namespace corvane::monitor::history {

PastReader::PastReader(Read read, Answer answer) : read_(std::move(read)), answer_(std::move(answer)) {}

PastReader::~PastReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Without a first ask() there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

void PastReader::ask(std::string id, bool stated, WallClock::time_point at) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(Request{std::move(id), stated, at});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

std::size_t PastReader::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + reading_;
}

void PastReader::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is touched, so requests still queued at the stop are dropped.
        if (stopping_) return;
        Request request = std::move(queue_.front());
        queue_.pop_front();
        // Counted before the unlock, so waiting() still includes this request while it is read and
        // answered.
        ++reading_;
        lock.unlock();
        const Minutes minutes = read_(request.id, request.stated, request.at);
        answer_(request.id, request.stated, minutes);
        lock.lock();
        --reading_;
    }
}

}  // namespace corvane::monitor::history
