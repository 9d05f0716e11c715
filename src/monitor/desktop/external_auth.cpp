/*
 * Speaks the opening of the D-Bus handshake over a Unix socket to learn whether the bus takes
 * EXTERNAL. checkExternalAuth turns the timeout into one absolute deadline, connects, sends the
 * greeting through sendAll and reads the reply through readLine. Both wait in waitFor against that
 * same deadline, so a bus that answers in small pieces cannot stretch the exchange. The connection
 * is closed on return whatever the answer was.
 */
#include "monitor/desktop/external_auth.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::monitor::desktop {
namespace {

// Owns the descriptor, so each return from checkExternalAuth closes it; a failed socket() leaves
// -1, which the destructor skips. Two copies would close the same number twice, hence no copying.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative: poll() takes a negative timeout as waiting without end, while 0 only asks
    // what is ready now.
    return left > 0 ? static_cast<int>(left) : 0;
}

Error waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return {};
        if (n == 0) return Error::fromCode(std::make_error_code(std::errc::timed_out), "barramento de sessão");
        // A signal ends poll() with EINTR; the next round waits only for what is left until the
        // deadline.
        if (errno != EINTR) return Error::fromErrno(errno, "barramento de sessão");
    }
}

Error sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (Error e = waitFor(fd, POLLOUT, deadline)) return e;
        // MSG_NOSIGNAL turns a bus that hung up into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Readiness may be gone by the time of the call; MSG_DONTWAIT then gives EAGAIN
            // instead of blocking past the deadline, and the loop polls again.
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error::fromErrno(errno, "barramento de sessão");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The server's first line, without its CR LF.
Expected<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    while (line.size() < 512) {
        if (Error e = waitFor(fd, POLLIN, deadline)) return fail(e);
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::fromErrno(errno, "barramento de sessão"));
        }
        if (n == 0) return fail(Error::message("o barramento de sessão fechou a conexão na autenticação"));
        line.append(buffer, static_cast<std::size_t>(n));
        // Looks through everything received so far, since CR and LF may arrive in separate reads.
        // What follows the first line is dropped.
        if (const std::size_t end = line.find("\r\n"); end != std::string::npos) return line.substr(0, end);
    }
    return fail(Error::message("resposta inválida do barramento de sessão na autenticação"));
}

std::string hex(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // The cast matters where char is signed: a byte from 0x80 up would give a negative index.
        // "1000" becomes "31303030".
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

}  // namespace

Error checkExternalAuth(const BusAddress& bus, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte in place of the path.
    const std::size_t offset = bus.abstract ? 1 : 0;
    // Leaves room for the ending NUL of a path: with the 108 bytes of Linux, the longest path is
    // 107.
    if (bus.socket.size() + offset >= sizeof address.sun_path)
        return Error::message("caminho do barramento de sessão longo demais: " + bus.socket);
    std::memcpy(address.sun_path + offset, bus.socket.data(), bus.socket.size());
    // An abstract name is delimited by this length alone, so a counted trailing NUL would become
    // part of the name; a path does count its NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + bus.socket.size() +
                                               (bus.abstract ? 0 : 1));

    // A local connect does not wait (unless the bus's backlog is full);
    // poll() bounds the exchange after it.
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return Error::fromErrno(errno, "barramento de sessão");
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return Error::fromErrno(errno, "barramento de sessão em " + bus.socket);

    // The protocol opens with one NUL byte; the EXTERNAL identity is our
    // user id in decimal, hex-encoded.
    std::string hello(1, '\0');
    hello += "AUTH EXTERNAL " + hex(std::to_string(::getuid())) + "\r\n";
    if (Error e = sendAll(socket.fd(), hello, deadline)) return e;
    auto answer = readLine(socket.fd(), deadline);
    if (!answer) return answer.error();
    if (!answer->starts_with("OK "))
        return Error::message("o barramento de sessão recusa a autenticação EXTERNAL (" + *answer + ")");
    return {};
}

}  // namespace corvane::monitor::desktop
