// A deliberately plain HTTP client for the agent's tests: raw bytes over a
// loopback socket, so that what the server sends is checked as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value; "" when absent.
    std::string header(const std::string& lowerCaseName) const {
        const auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::string() : found->second;
    }
};

// True when something accepts connections on 127.0.0.1:`port`.
bool canConnect(std::uint16_t port);

// Sends `request` to 127.0.0.1:`port` and returns everything received until
// the server closes the connection or `timeout` passes; "" when the
// connection fails.
std::string exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The responses in `raw`, in order, read by their Content-Length. A response
// to a HEAD request has no body: `headRequests` marks them by position.
std::vector<HttpReply> parseReplies(std::string_view raw, const std::vector<bool>& headRequests = {});

// One request with "Connection: close" and the Host a browser sends
// (127.0.0.1:port); status 0 when nothing came back.
HttpReply request(std::uint16_t port, std::string_view method, std::string_view target);

}  // namespace corvane::testing
