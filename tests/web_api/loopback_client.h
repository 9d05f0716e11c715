// A minimal HTTP/1.1 client for tests: one request per connection to
// 127.0.0.1, written and read over a plain socket (no resolver).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpReply {
    bool ok = false;  // a whole status line and header block arrived
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // everything after the header block until the server closed

    // The first value of header `name` (ASCII case ignored); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// Sends `raw` as it is, then reads until the server closes the connection.
HttpReply sendRaw(std::uint16_t port, const std::string& raw);

// A request with Host, Content-Length (when there is a body or the method is
// POST), the given extra header lines ("Name: value") and "Connection: close".
std::string buildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headerLines = {}, const std::string& body = "");

inline HttpReply request(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headerLines = {}, const std::string& body = "") {
    return sendRaw(port, buildRequest(method, target, headerLines, body));
}

// A connected socket to 127.0.0.1:port, or -1. Reads on it give up after 10 s.
int connectLoopback(std::uint16_t port);
// The same with a tiny receive window, so that a large answer stalls while
// the test does not read it.
int connectNarrow(std::uint16_t port);
// The same with a receive buffer of `receiveBuffer` bytes (0: the default).
int connectWithWindow(std::uint16_t port, int receiveBuffer);

// Sends all of `data`; false when the connection broke first.
bool sendAll(int fd, std::string_view data);
// Reads until the server closes the connection (or a read gives up).
std::string readToEnd(int fd);
// Reads until what arrived holds `marker`, or the connection ends.
std::string readUntil(int fd, const std::string& marker);
// Sends `bytes` on a new connection, closes the sending side, and reads the
// answers until the server closes the connection.
std::vector<HttpReply> sendThenReadReplies(std::uint16_t port, std::string_view bytes);
// The answers in `data` one after another, each body as long as its
// Content-Length says; stops at the first that is not whole.
std::vector<HttpReply> splitReplies(std::string_view data);

}  // namespace corvane::testing
