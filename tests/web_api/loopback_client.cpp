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
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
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

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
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

HttpReply sendRaw(std::uint16_t port, const std::string& raw) {
    HttpReply reply;
    const int fd = connectLoopback(port);
    if (fd < 0) return reply;
    for (std::size_t sent = 0; sent < raw.size();) {
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || !data.starts_with("HTTP/1.")) return reply;
    const std::size_t lineEnd = data.find("\r\n");
    reply.status = std::stoi(data.substr(9, 3));
    std::size_t pos = lineEnd + 2;
    while (pos < end) {
        const std::size_t next = data.find("\r\n", pos);
        const std::string line = data.substr(pos, next - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            reply.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = next + 2;
    }
    reply.body = data.substr(end + 4);
    reply.ok = true;
    return reply;
}

std::string buildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headerLines, const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : headerLines) raw += line + "\r\n";
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return raw;
}

}  // namespace corvane::testing
