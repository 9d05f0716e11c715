#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace corvane::testing {
namespace {

bool equalFoldASCII(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for the negative values a plain char can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins when a header is repeated. A missing header and an empty one both
        // read as "", so use hasHeader to tell them apart.
        if (equalFoldASCII(key, name)) return value;
    }
    return {};
}

bool HttpReply::hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldASCII(key, name)) return true;
    }
    return false;
}

int connectLoopback(std::uint16_t port) { return connectWithWindow(port, 0); }

// The small receive buffer makes a large answer stall at the server until the test reads.
int connectNarrow(std::uint16_t port) { return connectWithWindow(port, 4096); }

// A receiveBuffer of 0 keeps the system's default size.
int connectWithWindow(std::uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connecting, so that the window the server sees is small.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A server that never answers must not hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
        // send may take only part of the data, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readToEnd(int fd) {
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A close, an error and the 10s receive time-out all end up here and return what came so
        // far. A test that wants to prove a close has to check the time taken as well.
        if (n <= 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::string readUntil(int fd, const std::string& marker) {
    std::string data;
    char buf[4096];
    // Searches all the data again each time, since the marker may be split between two reads.
    // Bytes that arrived behind the marker are returned too and are gone for the next read.
    while (data.find(marker) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

namespace {

// The status line and header block at the start of `data`; the end of the
// block (after its empty line) in `end`, or false when it is not whole.
bool parseHead(std::string_view data, HttpReply& reply, std::size_t& end) {
    const std::size_t blockEnd = data.find("\r\n\r\n");
    // Twelve characters reach just to the end of the status code: "HTTP/1.1 " fills 0 to 8 and the
    // code sits at 9 to 11.
    if (blockEnd == std::string_view::npos || !data.starts_with("HTTP/1.") || data.size() < 12) return false;
    const std::size_t lineEnd = data.find("\r\n");
    reply.status = std::stoi(std::string(data.substr(9, 3)));
    std::size_t pos = lineEnd + 2;
    // The last header line ends at blockEnd, so pos then becomes blockEnd + 2 and the loop stops.
    // With no headers at all it starts there and never runs.
    while (pos < blockEnd) {
        const std::size_t next = data.find("\r\n", pos);
        const std::string_view line = data.substr(pos, next - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            reply.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = next + 2;
    }
    end = blockEnd + 4;
    return true;
}

}  // namespace

HttpReply sendRaw(std::uint16_t port, const std::string& raw) {
    HttpReply reply;
    const int fd = connectLoopback(port);
    if (fd < 0) return reply;
    (void)sendAll(fd, raw);
    const std::string data = readToEnd(fd);
    ::close(fd);
    std::size_t end = 0;
    if (!parseHead(data, reply, end)) return reply;
    // Takes everything behind the header block, without looking at Content-Length, so it suits a
    // connection that carries a single answer.
    reply.body = data.substr(end);
    reply.ok = true;
    return reply;
}

// Closing the sending side after the bytes tells the server that no further request follows, so it
// can close and let readToEnd finish.
std::vector<HttpReply> sendThenReadReplies(std::uint16_t port, std::string_view bytes) {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    (void)sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    const std::string data = readToEnd(fd);
    ::close(fd);
    return splitReplies(data);
}

std::vector<HttpReply> splitReplies(std::string_view data) {
    std::vector<HttpReply> replies;
    while (!data.empty()) {
        HttpReply reply;
        std::size_t end = 0;
        if (!parseHead(data, reply, end)) break;
        // A reply without Content-Length is taken to have no body.
        const std::size_t length = std::stoul(reply.header("Content-Length").empty() ? std::string("0")
                                                                                    : reply.header("Content-Length"));
        // parseHead leaves end within the data, so the subtraction cannot wrap. A body cut short
        // ends the split, and only whole replies are returned.
        if (data.size() - end < length) break;
        reply.body = std::string(data.substr(end, length));
        reply.ok = true;
        replies.push_back(std::move(reply));
        data.remove_prefix(end + length);
    }
    return replies;
}

std::string buildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headerLines, const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : headerLines) raw += line + "\r\n";
    // A POST announces its length even when empty, as "Content-Length: 0"; other methods do so
    // only with a body.
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return raw;
}

}  // namespace corvane::testing
