// The agent's HTTP/1.1 server on the IPv4 loopback address, and the small
// client that asks whether a running copy of the agent holds the port.
// Kept apart so that only http_server.cpp compiles the networking library;
// the routes are corvane::http handlers, as in the shared server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"

namespace corvane::monitor::agent_http {

class Server {
public:
    // Listens on 127.0.0.1:`port`. Every request goes to `handler`; HEAD is
    // answered with the headers of its answer only, and a body over 64 KiB
    // with 413 and a JSON error. Fails with the socket's error; a port held
    // by another listener gives an error that is(std::errc::address_in_use).
    static Expected<std::unique_ptr<Server>> listen(std::uint16_t port, ::corvane::http::Handler handler);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port actually bound (the chosen one when listening on port 0).
    std::uint16_t port() const;

    // Serves connections on the calling thread until stop() is called, then
    // drops every connection and returns. A handler that has started runs
    // to its end first, so a change it saves is never cut short.
    Error run();

    // Makes run() return soon; callable from any thread.
    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct FetchResult {
    unsigned status = 0;
    std::string body;
};

// GET `path` from 127.0.0.1:`port` on a connection of its own, all within
// `timeout`. A refused connection gives an error that
// is(std::errc::connection_refused); running out of time one that
// is(std::errc::timed_out).
Expected<FetchResult> fetchLoopback(std::uint16_t port, std::string_view path,
                                    std::chrono::milliseconds timeout);

}  // namespace corvane::monitor::agent_http
