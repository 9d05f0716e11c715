// Helpers of the scan tests. Every scan a test starts goes through
// startLoopbackScan, which refuses (and fails the test) for any range that
// reaches outside 127.0.0.0/8: no test ever probes another network.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "monitor/poll/scan_range.h"
#include "monitor/poll/scanner.h"

namespace corvane::testing {

bool insideLoopback(const monitor::poll::ScanRange& range);

// Parses `range` and starts the scan only when it lies inside 127/8;
// otherwise fails the test and returns an error without scanning.
Error startLoopbackScan(monitor::poll::Scanner& scanner, std::string_view range, std::uint16_t port = 4028);

// An address:port whose connect attempts go unanswered: a listener with a
// full accept queue, so the kernel drops every further SYN.
class UnansweredAddress {
public:
    UnansweredAddress(const std::string& address, std::uint16_t port);
    ~UnansweredAddress();
    UnansweredAddress(const UnansweredAddress&) = delete;
    UnansweredAddress& operator=(const UnansweredAddress&) = delete;
    // Empty when it is in place; otherwise what failed.
    const std::string& failure() const { return failure_; }

private:
    int listener_ = -1;
    int queued_ = -1;
    std::string failure_;
};

// An identify() that holds every call until the test answers it.
class HeldIdentify {
public:
    monitor::poll::IdentifyFunction function();
    std::vector<std::string> hosts() const;  // of every call so far
    // Answers every call held so far with `family`, each once.
    void answerAll(monitor::miners::Family family);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::vector<std::pair<std::string, std::function<void(const monitor::poll::PollResult&)>>> held_;
};

}  // namespace corvane::testing
