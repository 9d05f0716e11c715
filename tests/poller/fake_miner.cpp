/*
 * Runs a scripted TCP server: one thread accepts, and each connection gets a thread that reads a
 * request, records it, asks the responder for an answer and plays that out. The mutex guards the
 * responder, the recorded requests and the thread list, which these threads share with the test.
 * Stopping works through an eventfd that the destructor writes and nobody reads, so it stays
 * readable and wakes every wait in waitReadable().
 */
#include "fake_miner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Matches the key byte for byte, without spaces: {"command":"summary"} gives summary, and a
// request without the key gives an empty string. Escapes are not decoded, so tests of escaping
// compare Request::raw.
std::string commandOf(const std::string& raw) {
    const std::string key = R"("command":")";
    const auto at = raw.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    const auto to = raw.find('"', from);
    return raw.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process. send() may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client went: fine for a misbehaving miner
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

FakeMiner::FakeMiner(Responder responder, std::string address)
    : address_(std::move(address)), responder_(std::move(responder)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        throw std::invalid_argument("fake miners listen on loopback addresses only: " + address_);
    }
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("fake miner: listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because acceptLoop() uses both descriptors at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMiner::~FakeMiner() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
    // Joined before the list is taken: after this no thread can be added to it.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        // Moved out under the lock but joined without it, since serve() takes the same lock to
        // record its request and could otherwise never finish.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
}

void FakeMiner::setResponder(Responder responder) {
    // Affects requests recorded from now on; a connection that has already copied the old
    // responder still answers with it.
    std::lock_guard lock(m_);
    responder_ = std::move(responder);
}

std::vector<FakeMiner::Request> FakeMiner::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

std::size_t FakeMiner::requestCount() const {
    std::lock_guard lock(m_);
    return requests_.size();
}

bool FakeMiner::waitReadable(int fd, int timeoutMs) const {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    // A time-out also gives true, which the delay loop in serve() needs to reach its own check of
    // the time left.
    return n >= 0 && fds[0].revents == 0;
}

void FakeMiner::acceptLoop() {
    for (;;) {
        if (!waitReadable(listenFd_, -1)) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(m_);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeMiner::serve(int fd) {
    // The request: one JSON object, sent in one write by the client.
    std::string raw;
    char buf[4096];
    while (raw.find('}') == std::string::npos) {
        if (!waitReadable(fd, 2000)) return (void)::close(fd);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        raw.append(buf, static_cast<std::size_t>(n));
    }
    Request request{raw, commandOf(raw), std::chrono::steady_clock::now()};
    Responder responder;
    {
        std::lock_guard lock(m_);
        requests_.push_back(request);
        // Copied so that it runs without the lock: a slow responder does not hold up other
        // connections, and one that calls requests() does not deadlock.
        responder = responder_;
    }
    const Answer answer = responder(request.command);

    // A delay ends early when the client gives up.
    if (answer.delay.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + answer.delay;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (!waitReadable(fd, static_cast<int>(left.count()))) return (void)::close(fd);
            // 0 means the client closed. With nothing to read the call fails at once, and the loop
            // waits for the rest: after a wake-up at 40 ms of 150, about 110 ms.
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return (void)::close(fd);
        }
    }
    sendAll(fd, answer.bytes);
    // The length is given because a view made from the plain literal would end at the NUL and be
    // empty.
    if (answer.end == End::nul) sendAll(fd, std::string_view("\0", 1));
    if (answer.end == End::newline) sendAll(fd, "\n");

    switch (answer.then) {
        case Then::close:
            ::shutdown(fd, SHUT_WR);
            break;
        case Then::reset: {
            // Lingering switched on with zero seconds makes close() send a reset instead of an
            // orderly end.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        case Then::keepOpen:
            // Until the client closes, or the test ends.
            while (waitReadable(fd, -1)) {
                if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            break;
    }
    ::close(fd);
}

std::string statusReply(const std::string& section, const std::string& body, const std::string& status) {
    // The arguments go in unescaped, so body must already be JSON: section POOLS with body {} ends
    // in "POOLS":[{}],"id":1}.
    return R"({"STATUS":[{"STATUS":")" + status + R"(","When":1700000000,"Code":11,"Msg":"Summary","Description":"cgminer 4.11.1"}],")" +
           section + R"(":[)" + body + R"(],"id":1})";
}

std::string refusedReply(const std::string& message) {
    return R"({"STATUS":[{"STATUS":"E","When":1700000000,"Code":14,"Msg":")" + message +
           R"(","Description":"cgminer 4.11.1"}],"id":1})";
}

}  // namespace corvane::testing
