// Many TCP connect attempts to one port at once, on one epoll set: each
// attempt ends accepted, refused (or unreachable), or at its time-out, and
// an accepted connection is reset at once so that neither side keeps any
// state of it. The caller's loop starts attempts and waits; a descriptor of
// its own (an eventfd) can be watched in the same wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/error.h"

namespace corvane::monitor::poll {

class ConnectProbes {
public:
    struct Ended {
        std::uint32_t address;  // IPv4, host byte order
        bool accepted;
    };
    enum class Started {
        pending,  // in flight; wait() reports its end
        ended,    // ended at once (refused, unreachable): appended to `ended`
        later,    // out of local resources (descriptors, ports): start it again after some probe has ended
    };

    // Fails when the epoll set cannot be made.
    static Expected<std::unique_ptr<ConnectProbes>> create(std::uint16_t port, std::size_t capacity,
                                                           std::chrono::milliseconds timeout);
    ~ConnectProbes();  // closes the attempts still in flight
    ConnectProbes(const ConnectProbes&) = delete;
    ConnectProbes& operator=(const ConnectProbes&) = delete;

    // Adds `fd` to the wait: wait() returns true once it is readable.
    // Fails when epoll refuses it.
    Error watch(int fd);

    std::size_t inFlight() const { return inFlight_; }
    bool full() const { return inFlight_ >= slots_.size(); }

    // Starts an attempt on `address` (the set must not be full).
    Started start(std::uint32_t address, std::vector<Ended>& ended);

    // Waits up to `limit` (negative: no limit but the attempts' own
    // time-outs) for attempts to end, appending them to `ended`. True when
    // the watched descriptor is readable; fails when epoll_wait does.
    Expected<bool> wait(std::chrono::milliseconds limit, std::vector<Ended>& ended);

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        int fd = -1;
        std::uint32_t address = 0;
        std::uint32_t generation = 0;
        Clock::time_point deadline;
    };
    struct Due {
        std::uint32_t slot;
        std::uint32_t generation;
    };

    ConnectProbes(int epoll, std::uint16_t port, std::size_t capacity, std::chrono::milliseconds timeout);
    void finish(std::uint32_t slot, bool accepted, std::vector<Ended>& ended);
    void expire(Clock::time_point now, std::vector<Ended>& ended);
    int waitMilliseconds(std::chrono::milliseconds limit, Clock::time_point now);

    int epoll_;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::deque<Due> due_;  // in start order, hence in deadline order
    std::size_t inFlight_ = 0;
};

}  // namespace corvane::monitor::poll
