// The installer's HTTP/1.1 server on a loopback listener. The HTTP library
// stays inside http_server.cpp; callers see only this and http.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"

namespace corvane::http {

// A TCP listener on 127.0.0.1 with a port the system chose.
class Listener {
public:
    static Expected<Listener> openLoopback();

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

struct ServerOptions {
    // From the connection's start, or from the first byte of a later request
    // on it, until its header is complete. There is no other time-out.
    std::chrono::milliseconds readHeaderTimeout{5000};
};

// What the server makes of `bytes` as the next request on a connection whose
// client sends nothing more: the server's own parser, limits and conversion,
// without a socket (for the fuzzer and tests).
struct ParsedRequest {
    enum class Outcome {
        request,     // goes to the handler (a body cut off sets bodyError)
        badRequest,  // answered 400 "Bad Request" without the handler
        closed,      // no answer: the connection just ends
    };
    Outcome outcome = Outcome::closed;
    Request request;         // for Outcome::request
    bool keepAlive = false;  // the connection would wait for another request
    std::size_t used = 0;    // bytes of `bytes` this request took
};
ParsedRequest parseRequest(std::string_view bytes);

class Server {
public:
    // Serves connections accepted on (a duplicate of) the listener's socket,
    // answering each request through `handler`, on one thread of its own. HEAD
    // requests are answered with the headers of the handler's answer only.
    static Expected<std::unique_ptr<Server>> start(const Listener& listener, Handler handler,
                                                   ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, closes the connections that wait for a request, and
    // waits up to `grace` for requests in progress; what still runs then is
    // abandoned and reported as a time-out error.
    Error shutdown(std::chrono::milliseconds grace);

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::http
