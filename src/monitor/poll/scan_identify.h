// The scan's identification of the addresses that accepted its probe: the
// exchanges of a first poll (poll_job.h) on an event loop of its own, which
// lives as long as the scan, each address within one deadline in all
// (connect, requests and replies). The poll's time-outs are per exchange,
// and identification may take several exchanges in turn: a listener that
// accepts and never answers would hold the scan for all of them. Like the
// poller's and the client's, this .cpp sees the networking library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "monitor/poll/poller.h"

namespace corvane::monitor::poll {

struct ScanIdentifyOptions {
    // Connect, requests and replies of one address, in all.
    std::chrono::milliseconds deadline{3000};
    // The address has just accepted the probe; the poll's own connect
    // time-out, within the deadline.
    std::chrono::milliseconds connectTimeout{2000};
    std::size_t maxReplyBytes = 1 << 20;
};

class ScanIdentifier {
public:
    // Fails, with a Portuguese text and the system's code, when its thread
    // cannot start.
    static Expected<std::unique_ptr<ScanIdentifier>> start(ScanIdentifyOptions options = {});
    ~ScanIdentifier();  // stops
    ScanIdentifier(const ScanIdentifier&) = delete;
    ScanIdentifier& operator=(const ScanIdentifier&) = delete;

    // Scanner's IdentifyFunction: identifies host:port (an address literal)
    // and calls `done` once on the identifier's thread, unless it stops
    // first, with the family and first snapshot or the failure. At the
    // deadline the exchange in flight is closed and `done` gets "tempo
    // esgotado" (timed_out), with the family when the miner had already
    // identified itself (only its first readings were late).
    void identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done);

    // Closes the exchanges in flight (their `done` never runs) and ends the
    // thread. Not from inside `done`.
    void stop();

    struct Impl;

private:
    explicit ScanIdentifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::monitor::poll
