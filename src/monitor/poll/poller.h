// poll/: the agent's sockets towards the miners. The poller (here) with its
// poll jobs and name resolver, the scan of address ranges (scanner.h) with
// its connect probes, and the poll figures for /metrics (poll_stats.h). It
// reads replies through miners/ and hands each PollResult to whoever
// started it; it knows nothing of the list, the alerts or the history.
//
// Polls every listed miner over its API on one I/O thread of its own: each
// device once per interval, the exchanges spread over the interval, a bound
// on exchanges in flight, back-off for failing devices (never less than once
// a minute), and a newly listed device at once. The networking library stays
// inside the poller's and the client's .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::poll {

using WallClock = std::chrono::system_clock;

struct PollTarget {
    std::string id;    // "host:port"
    std::string host;  // IPv4 or IPv6 literal, or a host name (resolved by the poller)
    std::uint16_t port = 4028;
};

struct PollResult {
    std::string id;
    WallClock::time_point at;      // when the exchange ended
    std::chrono::microseconds took{0};
    miners::Family family = miners::Family::unknown;
    // The readings, or why there are none, as a short Portuguese text for
    // the user ("conexão recusada", "tempo esgotado", "resposta inválida: ...").
    Expected<miners::Snapshot> snapshot = fail(Error::message("sem resposta"));
};

// Whether a failed poll reached a miner that answered with replies that could
// not be used (not understood, incomplete, refused, too large), as opposed to
// no answer at all (no connection, refused connection, timed out, closed
// without a reply). Told by the failure's code, never by its text.
bool answeredUnusably(const Error& failure);

struct PollerOptions {
    std::chrono::milliseconds interval{10000};
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds exchangeTimeout{8000};
    std::size_t maxInFlight = 256;
    std::size_t maxReplyBytes = 1 << 20;
    // A failing device is retried after the interval, then after twice as
    // long, and so on, but at least this often (or once an interval, if
    // that is longer).
    std::chrono::milliseconds maxRetryDelay{60000};
    // Host names only from the hosts file, never by DNS (tests).
    bool hostsFileOnly = false;
};

class Poller {
public:
    // `onResult` runs on the poller's thread after every poll of a device,
    // and may keep the result (its readings are moved, never copied). Fails,
    // with a Portuguese text and the system's code, when the name resolver
    // or the poller's thread cannot start.
    static Expected<std::unique_ptr<Poller>> start(PollerOptions options, std::function<void(PollResult)> onResult);
    ~Poller();  // stops
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Replaces the list of devices to poll (callable from any thread).
    // Devices not in the old list are polled at once; removed ones are no
    // longer contacted, and an exchange with them in flight is abandoned.
    void setTargets(std::vector<PollTarget> targets);
    void setInterval(std::chrono::milliseconds interval);

    // One identification exchange with host:port, outside the poll rhythm
    // (for the scan): calls `done` on the poller's thread with the family
    // and first snapshot, or with the failure.
    void identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done);

    // Stops polling and ends the thread within a few milliseconds; exchanges
    // in flight are abandoned.
    void stop();

    struct Impl;

private:
    explicit Poller(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::monitor::poll
