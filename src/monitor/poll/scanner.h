// The scan of an address range the user names, in two stages on a thread of
// its own: a TCP connect probe of every address, many at once with a short
// time-out, then identification over the miner API of the addresses that
// accepted, a bounded number at once (overlapping the probes still running),
// each within a deadline of its own (scan_identify.h). One scan at a time;
// it runs until done or stopped, whoever started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "monitor/poll/poller.h"
#include "monitor/poll/scan_range.h"

namespace corvane::monitor::poll {

struct ScanState {
    bool running = false;
    std::optional<std::string> range;  // the last scan's range in normal form; none before the first
    std::uint16_t port = 0;
    std::uint64_t total = 0;     // addresses in the range
    std::uint64_t probed = 0;    // addresses whose connect attempt has ended
    std::uint64_t accepted = 0;  // ...of which accepted the connection
    std::vector<std::string> found;  // "host:port" of each miner identified, in the order identified
};

// ScanIdentifier::identify's shape: the identification of host:port, then
// `done` once on any thread.
using IdentifyFunction =
    std::function<void(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done)>;
// Called for each miner identified (family known), on the scanner's thread.
using FoundFunction = std::function<void(const std::string& host, std::uint16_t port, const PollResult& result)>;

struct FoundMiner {
    std::string host;
    std::uint16_t port = 0;
    PollResult result;
};
// Called on the scanner's thread with the miners identified since its last
// call: at most once a second while the scan runs, and once more with the
// rest before it is reported ended (or stopped). A farm's scan then saves
// its list a few times, not once per miner.
using FoundBatchFunction = std::function<void(const std::vector<FoundMiner>& found)>;

struct ScannerOptions {
    // Connect attempts in flight, lowered to what the descriptor limit
    // allows. 1,024 also keeps a scan of the local network within the
    // kernel's default neighbour table (gc_thresh3), where every address
    // without a machine waits for an ARP answer that never comes.
    std::size_t maxConnecting = 1024;
    // A miner on the LAN accepts within milliseconds.
    std::chrono::milliseconds connectTimeout{500};
    std::size_t maxIdentifying = 32;
    // The scanner's own identification: connect, requests and replies of
    // one address, in all. A listener that accepts and never answers
    // costs the scan this much.
    std::chrono::milliseconds identifyDeadline{3000};
    // How long miners identified wait to be handed over together.
    std::chrono::milliseconds foundBatchPeriod{1000};
    // A bound of our own in case an `identify` of the caller's never
    // answers; the scanner's own answers by identifyDeadline.
    std::chrono::milliseconds identifyTimeout{3500};
};

// Why Scanner::start refused: a scan is already running.
inline constexpr std::errc kScanBusy = std::errc::operation_in_progress;

class Scanner {
public:
    // `identify` must stay callable while the scanner lives; an empty one
    // stands for the scanner's own (ScanIdentifier, started with each scan
    // and stopped with it).
    Scanner(IdentifyFunction identify, FoundFunction onFound, ScannerOptions options = {});
    Scanner(IdentifyFunction identify, FoundBatchFunction onFound, ScannerOptions options = {});
    // No one to tell what it finds (only state() does).
    Scanner(IdentifyFunction identify, std::nullptr_t, ScannerOptions options = {})
        : Scanner(std::move(identify), FoundFunction(), options) {}
    ~Scanner();  // stops the scan
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Starts scanning `range` for miners on `port` and returns the state it
    // starts from (a short scan may have ended by the time state() is
    // asked). Fails with kScanBusy (and a Portuguese text) while a scan
    // runs, or when the system refuses the scan's epoll set, eventfd or
    // identification thread.
    Expected<ScanState> start(const ScanRange& range, std::uint16_t port);

    // Stops the scan, if one runs, and returns once its thread has ended:
    // no onFound call follows; identifications in flight are abandoned.
    void stop();

    ScanState state() const;

    // Waits until no scan runs; false when `limit` passed first.
    bool waitUntilDone(std::chrono::milliseconds limit) const;

    struct Run;

private:
    // The scan's thread: probes, identifies and reports until done or stopped.
    void execute(Run& run);
    // Counts the attempts ended and queues those accepted for identification.
    void recordEnded(Run& run);
    // Starts identifications while fewer than maxIdentifying are in flight.
    void startIdentifying(Run& run);
    // How long the loop may wait: until the first identification's time is
    // up or the miners found are due to be handed over; -1 for no limit.
    std::chrono::milliseconds waitLimit(Run& run) const;
    // Reports the identifications answered in time, unless stopping.
    void takeAnswers(Run& run);
    void report(Run& run, std::uint32_t address, const PollResult& result);
    // Hands the miners found since the last time to onFoundBatch_.
    void handOver(Run& run);
    // Hands over the rest, closes the attempts and reports the scan ended.
    void finish(Run& run);
    void joinThread();

    IdentifyFunction identify_;
    FoundFunction onFound_;  // one of these two, or neither
    FoundBatchFunction onFoundBatch_;
    ScannerOptions options_;

    std::mutex control_;  // start, stop and the thread's handle
    std::thread thread_;
    std::shared_ptr<Run> run_;

    mutable std::mutex stateMutex_;
    mutable std::condition_variable ended_;
    ScanState state_;
};

}  // namespace corvane::monitor::poll
