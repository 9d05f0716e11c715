/*
 * Keeps the scans of tests on loopback and gives them two peers they control: an address whose
 * connects stay pending, and an identify function whose answers wait for the test.
 * startLoopbackScan checks the parsed range before the scanner sees it. HeldIdentify stores each
 * callback under its mutex, and answerAll later runs them on the caller's thread.
 */
#include "loopback_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

using monitor::poll::ScanRange;

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return to;
}

}  // namespace

// Checking both ends is enough because parsing refuses a range whose first address is after its
// last.
bool insideLoopback(const ScanRange& range) { return range.first >> 24 == 127 && range.last >> 24 == 127; }

Error startLoopbackScan(monitor::poll::Scanner& scanner, std::string_view text, std::uint16_t port) {
    const auto range = monitor::poll::parseScanRange(text);
    if (!range) return range.error();
    if (!insideLoopback(*range)) {
        ADD_FAILURE() << "a test may scan only 127.0.0.0/8, not " << text;
        return Error::message("range outside 127.0.0.0/8");
    }
    const auto started = scanner.start(*range, port);
    // A default Error stands for success here.
    return started ? Error() : started.error();
}

UnansweredAddress::UnansweredAddress(const std::string& address, std::uint16_t port) {
    const sockaddr_in at = endpoint(address, port);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets bind succeed while closed connections of an earlier test on this port still linger.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 0) != 0) {
        failure_ = "listen on " + address + ": " + std::strerror(errno);
        return;
    }
    // With a backlog of 0 one connection fills the queue; it is never accepted.
    queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(queued_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        failure_ = "connect to " + address + ": " + std::strerror(errno);
    }
}

UnansweredAddress::~UnansweredAddress() {
    if (queued_ >= 0) ::close(queued_);
    if (listener_ >= 0) ::close(listener_);
}

monitor::poll::IdentifyFunction HeldIdentify::function() {
    // The function keeps a bare pointer to this object, so the HeldIdentify must outlive the
    // scanner that calls it.
    return [this](std::string host, std::uint16_t, std::function<void(const monitor::poll::PollResult&)> done) {
        std::lock_guard lock(mutex_);
        hosts_.push_back(host);
        held_.emplace_back(std::move(host), std::move(done));
    };
}

std::vector<std::string> HeldIdentify::hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
}

void HeldIdentify::answerAll(monitor::miners::Family family) {
    decltype(held_) held;
    {
        std::lock_guard lock(mutex_);
        // The callbacks are taken out under the lock and run without it: one that led to a new
        // identify call on this thread would otherwise lock the mutex twice. Calls arriving
        // meanwhile wait for the next answerAll.
        held.swap(held_);
    }
    for (auto& [host, done] : held) {
        monitor::poll::PollResult result;
        result.id = host + ":4028";
        result.family = family;
        result.snapshot = monitor::miners::Snapshot{};
        done(result);
    }
}

}  // namespace corvane::testing
