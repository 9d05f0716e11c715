// A listening TCP socket on 127.0.0.1, for the HTTP server to serve.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace corvane::http {

class Listener {
public:
    // Listens on 127.0.0.1:`port`, or on a port the system chooses when it is
    // 0. A fixed port is opened with SO_REUSEADDR, so that connections of an
    // earlier run still in TIME_WAIT do not hold it; a port another socket
    // listens on fails with an Error that is(std::errc::address_in_use).
    static Expected<Listener> openLoopback(std::uint16_t port = 0);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    int fd() const noexcept { return fd_; }
    std::uint16_t port() const noexcept { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // Closes the socket; an already closed listener is an error.
    Error close();

private:
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace corvane::http
