/*
 * Runs all miners on one thread: epoll events and due timers each move a connection one step on. A
 * miner connection collects input until a request is whole, gets its output from respond, and is
 * pumped out until the socket blocks, a pause is due or the output ends. It is then closed, reset
 * or left draining, so it answers at most one request. Events and timers name connections by
 * serial, never by pointer or descriptor, because a connection may be gone when its turn comes.
 * open must succeed before run.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "request.h"

namespace corvane::minersim {
namespace {

enum Kind : std::uint64_t { signalKind = 1, controlKind = 2, listenerKind = 3, connectionKind = 4 };

// Packs the kind into the top 8 bits and the id into the lower 56, so one epoll word tells both:
// connectionKind with serial 7 becomes 0x0400000000000007.
std::uint64_t tag(Kind kind, std::uint64_t id) { return (static_cast<std::uint64_t>(kind) << 56) | id; }
Kind kindOf(std::uint64_t tagged) { return static_cast<Kind>(tagged >> 56); }
std::uint64_t idOf(std::uint64_t tagged) { return tagged & ((1ULL << 56) - 1); }

// A request larger than any real one is answered as it stands.
constexpr std::size_t requestLimit = 64 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

Error addToEpoll(int epoll, int fd, std::uint32_t events, std::uint64_t tagged) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tagged;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return Error::fromErrno(errno, "epoll_ctl");
    return {};
}

}  // namespace

Server::Server(std::vector<Miner> miners, std::string controlPath)
    : miners_(std::move(miners)), controlPath_(std::move(controlPath)) {
    // Indices stay valid because miners_ is neither grown nor reordered after this; listener tags
    // and connections rely on the same.
    byEndpoint_.reserve(miners_.size());
    for (std::size_t i = 0; i < miners_.size(); ++i) byEndpoint_.emplace(miners_[i].endpoint, i);
}

Server::~Server() {
    // Connections hold plain descriptors and have no destructor of their own, so they are closed
    // by hand.
    for (auto& [serial, connection] : connections_) ::close(connection->fd);
    for (Miner& miner : miners_) {
        if (miner.listener >= 0) ::close(miner.listener);
    }
    if (control_ >= 0) {
        ::close(control_);
        ::unlink(controlPath_.c_str());
    }
    if (signals_ >= 0) ::close(signals_);
    if (epoll_ >= 0) ::close(epoll_);
}

Error Server::open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Error::fromErrno(errno, "epoll_create1");

    ::signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // A signalfd delivers only blocked signals. Unblocked, SIGTERM would end the process at once,
    // and the destructor would not remove the control socket.
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return Error::fromErrno(errno, "sigprocmask");
    signals_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) return Error::fromErrno(errno, "signalfd");
    if (Error error = addToEpoll(epoll_, signals_, EPOLLIN, tag(signalKind, 0))) return error;

    if (!controlPath_.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Equal length is refused too, since the last byte is needed for the NUL. That NUL comes
        // from the zeroed address, as copy writes none.
        if (controlPath_.size() >= sizeof address.sun_path) {
            return Error::message("control socket path too long: " + controlPath_);
        }
        controlPath_.copy(address.sun_path, controlPath_.size());
        control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (control_ < 0) return Error::fromErrno(errno, "control socket");
        ::unlink(controlPath_.c_str());  // left behind by a simulator that was killed
        if (::bind(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(control_, 16) != 0) {
            return Error::fromErrno(errno, "cannot listen on " + controlPath_);
        }
        if (Error error = addToEpoll(epoll_, control_, EPOLLIN, tag(controlKind, 0))) return error;
    }

    for (Miner& miner : miners_) {
        // A refusing miner has no socket at all, so the kernel itself turns clients away. It can
        // still be opened later through listen.
        if (miner.behaviour.mode == Mode::refuse) continue;
        if (Error error = listen(miner)) return error;
    }
    return {};
}

Miner* Server::findMiner(std::string_view endpoint) {
    const auto found = byEndpoint_.find(std::string(endpoint));
    return found == byEndpoint_.end() ? nullptr : &miners_[found->second];
}

// Does nothing for a miner that already listens. The miner must be an element of miners_, as its
// index is worked out from its address.
Error Server::listen(Miner& miner) {
    if (miner.listener >= 0) return {};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno(errno, "socket for " + miner.endpoint);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(miner.port);
    address.sin_addr.s_addr = htonl(miner.address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return Error::fromErrno(error, "cannot listen on " + miner.endpoint);
    }
    const auto index = static_cast<std::uint64_t>(&miner - miners_.data());
    if (Error error = addToEpoll(epoll_, fd, EPOLLIN, tag(listenerKind, index))) {
        ::close(fd);
        return error;
    }
    // Set only once bound and registered, so a failure above leaves the miner as not listening and
    // the call can be repeated.
    miner.listener = fd;
    return {};
}

void Server::unlisten(Miner& miner) {
    if (miner.listener < 0) return;
    ::close(miner.listener);  // leaves the epoll set with its last descriptor
    miner.listener = -1;
}

Error Server::run() {
    epoll_event events[256];
    while (running_) {
        // Sleeps until an event or the earliest timer, whichever comes first.
        const int count = ::epoll_wait(epoll_, events, 256, msUntilNextTimer());
        if (count < 0) {
            // A signal outside the mask may interrupt the wait; the loop just starts again.
            if (errno == EINTR) continue;
            return Error::fromErrno(errno, "epoll_wait");
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tagged = events[i].data.u64;
            switch (kindOf(tagged)) {
                case signalKind: {
                    signalfd_siginfo info{};
                    while (::read(signals_, &info, sizeof info) == sizeof info) running_ = false;
                    break;
                }
                case controlKind: acceptControl(); break;
                case listenerKind: acceptMiner(idOf(tagged)); break;
                case connectionKind: onConnection(idOf(tagged), events[i].events); break;
            }
        }
        // Runs after the events, so a connection dropped in this batch is already gone when its
        // timer is looked up.
        fireTimers();
    }
    return {};
}

void Server::acceptMiner(std::size_t index) {
    Miner& miner = miners_[index];
    // Takes all pending clients until accept4 would block. The condition also covers an event left
    // over in the batch for a listener closed by a control command.
    while (miner.listener >= 0) {
        const int fd = ::accept4(miner.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) std::perror("corvane-minersim: accept");
            return;
        }
        // Counts connections, not answers: those closed at once or never answered are included.
        ++miner.exchanges;
        if (miner.behaviour.mode == Mode::acceptClose) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->serial = nextSerial_++;
        connection->miner = index;
        // A copy, so a later change of the miner's behaviour leaves connections already accepted
        // as they were.
        connection->behaviour = miner.behaviour;
        // Starting in draining means that input is read and thrown away, and no answer is ever
        // made.
        if (miner.behaviour.mode == Mode::silent) connection->state = State::draining;
        if (addToEpoll(epoll_, fd, EPOLLIN | EPOLLRDHUP, tag(connectionKind, connection->serial))) {
            ::close(fd);
            continue;
        }
        connections_.emplace(connection->serial, std::move(connection));
    }
}

void Server::acceptControl() {
    for (;;) {
        const int fd = ::accept4(control_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->serial = nextSerial_++;
        connection->isControl = true;
        if (addToEpoll(epoll_, fd, EPOLLIN | EPOLLRDHUP, tag(connectionKind, connection->serial))) {
            ::close(fd);
            continue;
        }
        connections_.emplace(connection->serial, std::move(connection));
    }
}

// Routes an event by the connection's state. Many of the calls below can drop the connection and
// so destroy it, which is why each is returned from directly and nothing touches the reference
// afterwards.
void Server::onConnection(std::uint64_t serial, std::uint32_t events) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) return;  // dropped earlier in this round
    Connection& connection = *found->second;
    if (connection.isControl) return readControl(connection);
    switch (connection.state) {
        case State::reading:
        case State::draining: return readMiner(connection);
        case State::writing:
            // Tested before the error flags: if both are set, the send in pump fails and drops the
            // connection there.
            if (events & EPOLLOUT) return pump(connection);
            if (events & (EPOLLERR | EPOLLHUP)) return drop(connection);
            return;
        case State::waiting:
            // epoll reports errors and hang-ups even with an empty interest mask. Left unhandled,
            // they would wake the loop again and again until the timer fired.
            if (events & (EPOLLERR | EPOLLHUP)) return drop(connection);
            return;
    }
}

void Server::readMiner(Connection& connection) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            // Bytes in draining are discarded, but still have to be read: the socket would
            // otherwise stay readable and keep waking the loop.
            if (connection.state == State::reading) connection.input.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) break;
        // The client has gone, or has only shut its side: a plain-text
        // request may end that way, and is answered as it stands.
        if (n == 0 && connection.state == State::reading && !connection.input.empty()) return answer(connection);
        return drop(connection);
    }
    // Checked once the socket is empty, not after each block. An incomplete request stays in input
    // and is tested again from its start when more arrives.
    if (connection.state == State::reading &&
        (connection.input.size() >= requestLimit || requestComplete(connection.input))) {
        answer(connection);
    }
}

void Server::readControl(Connection& connection) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection.input.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) break;
        return drop(connection);
    }
    std::size_t end;
    // One read may bring several commands, or part of one. Whole lines are answered in order and
    // an unfinished line waits in input.
    while ((end = connection.input.find('\n')) != std::string::npos) {
        // The command is a view into input, so the erase must come after this call.
        std::string reply = control(*this, std::string_view(connection.input).substr(0, end));
        reply += '\n';
        connection.input.erase(0, end + 1);
        // Answers are a few bytes; a client that does not read them loses them.
        (void)::send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Applies to what is left after the last newline, so it limits a single unfinished line and
    // not the commands already served.
    if (connection.input.size() > requestLimit) drop(connection);
}

void Server::answer(Connection& connection) {
    connection.output = respond(miners_[connection.miner], connection.behaviour, connection.input);
    // respond gets a view of input, so it is released only now; the output does not refer to it.
    connection.input.clear();
    connection.input.shrink_to_fit();
    connection.state = State::writing;
    if (connection.output.delay.count() > 0) {
        // With a delay nothing is sent yet; fireTimers turns waiting back into writing and calls
        // pump. The empty mask keeps further input from waking the loop meanwhile.
        connection.state = State::waiting;
        timers_.emplace(Clock::now() + connection.output.delay, connection.serial);
        return watch(connection, 0);
    }
    pump(connection);
}

// Sends from where the last call stopped. The place is held in piece, repetition and offset, so a
// large repeated chunk needs no joined buffer. It leaves by waiting for EPOLLOUT, by waiting for a
// timer, through finish or through drop.
void Server::pump(Connection& connection) {
    Output& output = connection.output;
    auto exhausted = [&] {
        while (connection.piece < output.pieces.size()) {
            const Piece& piece = output.pieces[connection.piece];
            // Pieces of length 0 are skipped here, so send is never called with nothing to send.
            if (connection.repetition < piece.repeat && piece.length > 0) return false;
            ++connection.piece;
            connection.repetition = 0;
            connection.offset = 0;
        }
        return true;
    };
    while (!exhausted()) {
        const Piece& piece = output.pieces[connection.piece];
        const std::size_t left = output.slow ? 1 : piece.length - connection.offset;
        const ssize_t n = ::send(connection.fd, piece.data->data() + connection.offset, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return drop(connection);
            if (connection.state != State::writing) connection.state = State::writing;
            return watch(connection, EPOLLOUT);
        }
        // send may take only part: with 10 bytes left and 4 accepted, the next round starts at
        // offset 4 with 6 to go.
        connection.offset += static_cast<std::size_t>(n);
        if (connection.offset == piece.length) {
            connection.offset = 0;
            ++connection.repetition;
        }
        // Asks whether anything is left before pausing, so the last byte is followed by the ending
        // at once: a slow reply of 10 bytes takes about 9 seconds.
        if (output.slow && !exhausted()) {
            connection.state = State::waiting;
            timers_.emplace(Clock::now() + std::chrono::seconds(1), connection.serial);
            return watch(connection, 0);
        }
    }
    finish(connection);
}

void Server::finish(Connection& connection) {
    switch (connection.output.ending) {
        case Ending::close: {
            // Unread bytes at close would make the kernel reset instead of
            // closing cleanly.
            char buffer[4096];
            while (::recv(connection.fd, buffer, sizeof buffer, 0) > 0) {
            }
            return drop(connection);
        }
        case Ending::reset: {
            // Lingering for zero seconds makes close send RST instead of FIN and discard unsent
            // data.
            const linger abort{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return drop(connection);
        }
        case Ending::keepOpen:
            // Lets go of the shared bytes while the connection idles. From draining there is no
            // way back to reading, so later requests on it are discarded.
            connection.output = {};
            connection.state = State::draining;
            return watch(connection, EPOLLIN | EPOLLRDHUP);
    }
}

void Server::watch(Connection& connection, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    // EPOLL_CTL_MOD replaces the user data along with the mask, so the tag has to be given again.
    event.data.u64 = tag(connectionKind, connection.serial);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
}

// Closes the descriptor, which also takes it out of the epoll set, and destroys the connection;
// the reference is dead on return. A timer may remain and is skipped when due, since serials are
// not reused.
void Server::drop(Connection& connection) {
    ::close(connection.fd);
    connections_.erase(connection.serial);
}

int Server::msUntilNextTimer() const {
    if (timers_.empty()) return -1;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and epoll_wait would spin until the
    // timer was due. An overdue timer gives 0, as a negative value would mean waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().first - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

void Server::fireTimers() {
    // Read once, so a pause started by pump below lies a second ahead of it and cannot fire in
    // this same pass.
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.top().first <= now) {
        const std::uint64_t serial = timers_.top().second;
        // Removed before pump, which may push the next pause of a slow reply.
        timers_.pop();
        const auto found = connections_.find(serial);
        if (found == connections_.end() || found->second->state != State::waiting) continue;
        found->second->state = State::writing;
        pump(*found->second);
    }
}

}  // namespace corvane::minersim
