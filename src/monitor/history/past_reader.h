// Reads devices' past hashrates from the history on a thread of its own, in
// the order they are asked for, and hands each on from that thread: after a
// restart every device asks at its first readings, and thousands of reads
// on the poller's thread would make the first polls late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::monitor::history {

class PastReader {
public:
    using WallClock = std::chrono::system_clock;
    using Minutes = std::vector<std::pair<WallClock::time_point, double>>;
    // Reads one device's minutes (see fleet::Fleet::PastHashrate).
    using Read = std::function<Minutes(const std::string& id, bool stated, WallClock::time_point at)>;
    // Takes them, on the reader's thread.
    using Answer = std::function<void(const std::string& id, bool stated, const Minutes& minutes)>;

    PastReader(Read read, Answer answer);
    // Ends after the read under way; what is still waiting is not read.
    ~PastReader();
    PastReader(const PastReader&) = delete;
    PastReader& operator=(const PastReader&) = delete;

    // Never waits for a read. The thread starts with the first.
    void ask(std::string id, bool stated, WallClock::time_point at);
    // Asked for and not answered yet.
    std::size_t waiting() const;

private:
    struct Request {
        std::string id;
        bool stated = false;
        WallClock::time_point at;
    };
    void run();

    const Read read_;
    const Answer answer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    std::size_t reading_ = 0;  // taken off the queue, not answered yet
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::monitor::history
