// A miner's API on a loopback address, for the client's and the poller's
// tests: each connection gets the answer its responder gives for the
// command, ended and followed as the answer says (NUL, newline or nothing;
// then close, keep open or reset). Each connection is served on a thread of
// its own until the client goes or the fake miner is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class FakeMiner {
public:
    enum class End { none, nul, newline };
    enum class Then { close, keepOpen, reset };
    struct Answer {
        std::string bytes;
        End end = End::nul;
        Then then = Then::close;
        std::chrono::milliseconds delay{0};  // before the first byte
    };
    using Responder = std::function<Answer(const std::string& command)>;

    struct Request {
        std::string raw;      // as the client sent it
        std::string command;  // the "command" member
        std::chrono::steady_clock::time_point at;
    };

    // Listens on `address` (within 127.0.0.0/8) at a port the system picks.
    explicit FakeMiner(Responder responder, std::string address = "127.0.0.1");
    ~FakeMiner();
    FakeMiner(const FakeMiner&) = delete;
    FakeMiner& operator=(const FakeMiner&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string id() const { return address_ + ":" + std::to_string(port_); }

    void setResponder(Responder responder);
    std::vector<Request> requests() const;
    std::size_t requestCount() const;

private:
    void acceptLoop();
    void serve(int fd);
    // Waits until `fd` has something to read or the miner stops; false when stopping.
    bool waitReadable(int fd, int timeoutMs) const;

    std::string address_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int stopFd_ = -1;
    mutable std::mutex m_;
    Responder responder_;
    std::vector<Request> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Replies in the shape the cgminer-style API sends them.
std::string statusReply(const std::string& section, const std::string& body, const std::string& status = "S");
std::string refusedReply(const std::string& message = "Invalid command");

}  // namespace corvane::testing
