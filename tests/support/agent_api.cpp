/*
 * Builds HTTP requests to the agent as plain text, sends them over loopback and hands the answers
 * back as structs or JSON. The other calls all go through agentRequest, which alone knows the
 * headers; agentDevice reaches it by way of callAgent. Failures come back as status 0 or a null
 * value rather than as exceptions.
 */
#include "agent_api.h"

namespace corvane::testing {

namespace {

constexpr std::uint16_t kAgentPort = 8844;

}  // namespace

::testing::AssertionResult agentPortFree() {
    if (!canConnect(kAgentPort)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "port 8844 is already taken; these tests need it free";
}

HttpReply agentRequest(std::string_view method, std::string_view target, const std::string& body,
                       std::chrono::milliseconds timeout) {
    std::string raw = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nConnection: close\r\n";
    // Changes come from the dashboard's own page, as the agent requires.
    if (method != "GET") raw += "Origin: http://127.0.0.1:8844\r\n";
    // Content-Length counts bytes, which is what size() gives; without a body both headers are
    // left out.
    if (!body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    // Qualified, or argument-dependent lookup finds std::exchange too.
    auto replies = parseReplies(testing::exchange(kAgentPort, raw, timeout));
    // No parsed reply gives a default HttpReply, so callers need not check for an empty list.
    return replies.empty() ? HttpReply{} : std::move(replies.front());
}

ApiReply callAgent(std::string_view method, const std::string& target, const std::string& body) {
    const HttpReply answer = agentRequest(method, target, body);
    ApiReply reply;
    reply.status = answer.status;
    // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
    // throwing through the test.
    if (!answer.body.empty()) reply.body = nlohmann::json::parse(answer.body, nullptr, false);
    return reply;
}

nlohmann::json agentJson(std::string_view target) {
    const HttpReply reply = agentRequest("GET", target);
    return reply.status == 200 ? nlohmann::json::parse(reply.body, nullptr, false) : nlohmann::json();
}

nlohmann::json agentDevice(const std::string& id) {
    const ApiReply reply = callAgent("GET", "/api/devices/" + id);
    return reply.status == 200 ? reply.body : nlohmann::json();
}

}  // namespace corvane::testing
