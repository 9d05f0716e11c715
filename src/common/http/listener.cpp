/*
 * Opens, names and closes one loopback TCP socket whose descriptor belongs to one object at a
 * time. openLoopback returns a listener already bound and listening, a move hands the descriptor
 * on, and the destructor releases what is left through close(). A descriptor of -1 marks an object
 * that owns nothing.
 */
#include "common/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::http {

Expected<Listener> Listener::openLoopback(std::uint16_t port) {
    const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno(errno, where));
    // Only a fixed port needs it: a chosen one is free by definition. It
    // never lets two listeners share a port on Linux (that is SO_REUSEPORT).
    const int on = 1;
    if (port != 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(Error::fromErrno(err, where));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    // getsockname reads the bound address back into `addr`: for port 0 this is where the port the
    // system chose becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::fromErrno(err, where));
    }
    return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() { (void)close(); }

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

Error Listener::close() {
    if (fd_ < 0) return Error::fromErrno(EBADF, "close listener");
    const int fd = fd_;
    // Cleared before the call, so that a failed close is not tried again on a number the system
    // may have given to another file by then.
    fd_ = -1;
    if (::close(fd) != 0) return Error::fromErrno(errno, "close listener");
    return {};
}

}  // namespace corvane::http
