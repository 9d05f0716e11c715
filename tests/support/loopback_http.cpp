/*
 * A small blocking HTTP client for servers on 127.0.0.1. One function sends raw bytes and collects
 * what comes back until the peer closes or time runs out; another cuts such bytes into replies.
 * They are separate so that a test can send several requests, or malformed ones, over one
 * connection and then look at the answers. The single-request helper joins the two.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace corvane::testing {
namespace {

// Returns a connected socket that the caller closes, or -1. Close-on-exec keeps it from leaking
// into programs the test starts.
int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The detour through unsigned char matters for bytes above 127: tolower() is undefined for
// negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool canConnect(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// An empty result can mean no connection, no answer in time or a close without data. The timeout
// covers the receiving and starts once the sending is over.
std::string exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take just a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return, where SIGPIPE would end the test process. After a failed send the reading
        // still goes ahead, since the server may have answered before it closed.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out anew each round, so a server that sends in small pieces cannot stretch the
        // limit. The check below also keeps a negative number from poll(), which would take it as
        // no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// `headRequests` goes by position: entry i tells whether reply i answers a HEAD request, and
// replies beyond its end count as ordinary. Parsing stops at the first incomplete header, and the
// replies before it are returned.
std::vector<HttpReply> parseReplies(std::string_view raw, const std::vector<bool>& headRequests) {
    std::vector<HttpReply> replies;
    while (!raw.empty()) {
        const std::size_t headerEnd = raw.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) break;
        const std::string_view head = raw.substr(0, headerEnd);
        raw.remove_prefix(headerEnd + 4);

        HttpReply reply;
        std::size_t lineEnd = head.find("\r\n");
        const std::string_view statusLine = head.substr(0, lineEnd);
        const std::size_t space = statusLine.find(' ');
        if (space == std::string_view::npos) break;
        // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
        reply.status = std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
        while (lineEnd != std::string_view::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                             : lineEnd - start);
            const std::size_t colon = line.find(':');
            // `lineEnd` has already moved on, so skipping a line without a colon cannot loop
            // forever.
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // Names are stored in lower case, so look them up that way. A repeated header keeps
            // its last value.
            reply.headers[lower(line.substr(0, colon))] = std::string(value);
        }
        // A reply to HEAD may state a Content-Length but carries no body; taking one would swallow
        // the start of the next reply.
        const bool isHead = replies.size() < headRequests.size() && headRequests[replies.size()];
        if (!isHead) {
            const auto length = reply.headers.find("content-length");
            // Without a Content-Length all the remaining bytes become the body, so no further
            // reply is found after it.
            std::size_t size = length == reply.headers.end() ? raw.size()
                                                             : std::strtoul(length->second.c_str(), nullptr, 10);
            // A body cut short is kept as far as it came: a length of 10 with 4 bytes received
            // gives those 4.
            size = std::min(size, raw.size());
            reply.body = std::string(raw.substr(0, size));
            raw.remove_prefix(size);
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

// Asks the server to close afterwards, which lets exchange() return at once and not wait out its
// timeout. When no reply can be parsed, the result is a default HttpReply.
HttpReply request(std::uint16_t port, std::string_view method, std::string_view target) {
    const std::string text = std::string(method) + " " + std::string(target) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n";
    // Qualified, or argument-dependent lookup prefers std::exchange(port, text).
    auto replies = parseReplies(testing::exchange(port, text), {method == "HEAD"});
    return replies.empty() ? HttpReply{} : std::move(replies.front());
}

}  // namespace corvane::testing
