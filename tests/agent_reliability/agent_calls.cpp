/*
 * Sends one hand-written HTTP request to the agent on loopback and turns the first reply into a
 * status and JSON, and reads memory figures from /proc.
 */
#include "agent_calls.h"

#include <fstream>

#include "loopback_http.h"

namespace corvane::testing {

ApiReply callAgent(std::string_view method, const std::string& target, const std::string& body) {
    std::string raw = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nConnection: close\r\n";
    if (method != "GET") raw += "Origin: http://127.0.0.1:8844\r\n";
    if (!body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    const auto replies = parseReplies(exchange(8844, raw));
    ApiReply reply;
    if (replies.empty()) return reply;
    reply.status = replies[0].status;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing; an
    // empty body leaves null.
    if (!replies[0].body.empty()) reply.body = nlohmann::json::parse(replies[0].body, nullptr, false);
    return reply;
}

std::optional<long> memoryKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        // For "VmRSS:   5120 kB", stol skips the blanks and stops at the unit, giving 5120.
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    }
    return std::nullopt;
}

}  // namespace corvane::testing
