// Where one request ends and the next begins: the server over a real
// connection and parseRequest (what the fuzzer reads with) must agree, and
// refuse every framing that two readers could count differently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/http_server.h"
#include "loopback_client.h"
#include "served_session.h"
#include "server_fixture.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using http::ParsedRequest;
using http::Request;
using http::Response;
using http::ServerOptions;

// The fuzzer's session token, which its finding carries.
constexpr std::string_view kFuzzToken = "00112233445566778899aabbccddeeff";

// Read from disk on each call, from the directory the build names in CORVANE_HTTP_SEEDS. The bytes
// hold the fixed kFuzzToken, so a test that wants a live session's token must swap it in first.
std::string finding() { return readFile(std::string(CORVANE_HTTP_SEEDS) + "/http-chunked-trailer-token.bin"); }

// Both the served handler and throughParser answer through this, so equal text means the same
// method, path and body were read. The brackets make an empty body visible, and " cut" marks one
// that ended early: two bytes "ab" of a promised five give "POST /a [ab] cut".
Response echo(const Request& req) {
    Response res;
    res.body = req.method + " " + req.path + " [" + req.body + "]" + (req.bodyError ? " cut" : "");
    return res;
}

// One reply cut down to what both readers can report. Lists of these are compared whole, so a
// missing or an extra answer fails a case as much as a wrong one.
struct Answer {
    int status = 0;
    std::string body;  // the handler's; "" for the server's own refusals
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Answer; without it a failed comparison would not print the status and body readably.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " \"" << a.body << "\""; }

// The answers to `bytes` sent on one connection whose client then closes
// its sending side.
std::vector<Answer> overConnection(std::uint16_t port, const std::string& bytes) {
    std::vector<Answer> answers;
    for (const HttpReply& reply : sendThenReadReplies(port, bytes)) {
        // The text of a refusal is dropped because throughParser has just a status to set against
        // it.
        answers.push_back({reply.status, reply.status == 200 ? reply.body : ""});
    }
    return answers;
}

// The same through parseRequest, request after request from where the last
// one ended, as long as the connection would stay open.
std::vector<Answer> throughParser(std::string_view bytes, const ServerOptions& options) {
    std::vector<Answer> answers;
    while (!bytes.empty()) {
        const ParsedRequest parsed = http::parseRequest(bytes, options);
        // Too little is left for an answer. With "abcdef" after a length of 3, "def" remains and
        // never completes a head, so the list ends with the first request's answer.
        if (parsed.outcome == ParsedRequest::Outcome::closed) break;
        // A refusal is an answer too, but the last one: where the next request would begin is no
        // longer known, so nothing after it is parsed.
        if (parsed.outcome == ParsedRequest::Outcome::refused) {
            answers.push_back({parsed.status, ""});
            break;
        }
        const Response res = echo(parsed.request);
        answers.push_back({res.status, res.body});
        // The answer is recorded before this check, since a request that ends the connection is
        // still answered. An HTTP/1.0 request followed by kGetB therefore gives one answer.
        if (!parsed.keepAlive) break;
        // Moves the view to the first byte the request did not take, as the connection's next read
        // would. A wrong count shows up as a different following answer.
        bytes.remove_prefix(parsed.used);
    }
    return answers;
}

// `fields` must end each of its lines with CRLF, as the CRLF added here is the blank line that
// closes the head. No length is worked out from `body`, which lets a case state a false one.
std::string post(const std::string& fields, const std::string& body) {
    return "POST /a HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

// Put behind another request to show whether the connection went on: its answer "GET /b []"
// appears when the first request was framed exactly and kept alive, and is absent after a refusal.
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ServerTest, FramingIsReadAlikeOverAConnectionAndByTheParser) {
    // The server and the parser get the same small limits, so a case can cross them cheaply: 64
    // body bytes pass and 65 give 413, while a field of 5000 bytes exceeds the 4096 of the head
    // and gives 431.
    const ServerOptions options{.headerLimit = 4096, .bodyLimit = 64};
    serve([](const Request& req, Response& res) { res = echo(req); }, options);

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Answer> answers;
    };
    const Answer refused400{400, ""};
    // Each list holds every answer expected, in order. For "abcdef\r\n\r\n" with a length of 3,
    // "abc" is the body and "def\r\n\r\n" is then read as a head of its own, which is malformed:
    // 200, then 400.
    const Case cases[] = {
        {"one length, kept alive", post("Content-Length: 3\r\n", "abc") + kGetB,
         {{200, "POST /a [abc]"}, {200, "GET /b []"}}},
        {"a body longer than its length: the rest starts the next request",
         post("Content-Length: 3\r\n", "abcdef\r\n\r\n"), {{200, "POST /a [abc]"}, refused400}},
        {"a body longer than its length, then the end", post("Content-Length: 3\r\n", "abcdef"),
         {{200, "POST /a [abc]"}}},
        {"a body shorter than its length, then the end", post("Content-Length: 5\r\n", "ab"),
         {{200, "POST /a [ab] cut"}}},
        {"chunked", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + kGetB, {refused400}},
        {"chunked with trailers",
         post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-Token: t\r\nContent-Length: 1\r\n\r\n") + kGetB,
         {refused400}},
        {"chunked, then another coding", post("Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n"),
         {refused400}},
        {"only another coding", post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), {refused400}},
        {"length, then chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc"), {refused400}},
        {"chunked, then length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc"), {refused400}},
        {"two different lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), {refused400}},
        {"the same length twice", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), {refused400}},
        {"a list of lengths", post("Content-Length: 3, 3\r\n", "abc"), {refused400}},
        {"a body at the limit", post("Content-Length: 64\r\n", std::string(64, 'x')),
         {{200, "POST /a [" + std::string(64, 'x') + "]"}}},
        {"a body over the limit", post("Content-Length: 65\r\n", std::string(65, 'x')) + kGetB, {{413, ""}}},
        {"a header over the limit", "GET /a HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n" + kGetB,
         {{431, ""}}},
        {"HTTP/1.0 closes after its answer", "GET /a HTTP/1.0\r\n\r\n" + kGetB, {{200, "GET /a []"}}},
        {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n" + kGetB, {refused400}},
        {"the fuzzer's finding: trailers after a chunked body", finding(), {refused400}},
        // Checks read one value of these; a second could be read by another program.
        {"Host twice", "GET /a HTTP/1.1\r\nHost: x\r\nHost: evil.example\r\n\r\n" + kGetB, {refused400}},
        {"Host twice, the case differing", "GET /a HTTP/1.1\r\nHost: x\r\nhOST: x\r\n\r\n", {refused400}},
        {"Origin twice", post("Origin: http://x\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n", ""),
         {refused400}},
        {"Content-Type twice",
         post("Content-Type: application/json\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n", "{}"),
         {refused400}},
        // The target's host is the one that counts: it must be the Host field's.
        {"an absolute-form target naming another host", "GET http://evil.example/a HTTP/1.1\r\nHost: x\r\n\r\n",
         {refused400}},
        {"an absolute-form target without a Host field", "GET http://x/a HTTP/1.1\r\n\r\n", {refused400}},
        {"an absolute-form target without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", {refused400}},
        {"an absolute-form target naming the Host", "GET http://X/a HTTP/1.1\r\nHost: x\r\n\r\n" + kGetB,
         {{200, "GET /a []"}, {200, "GET /b []"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reader is held to the written list and not just to the other, so the two being
        // wrong in the same way still fails.
        EXPECT_EQ(overConnection(port(), c.bytes), c.answers);
        EXPECT_EQ(throughParser(c.bytes, options), c.answers);
    }
}

// Here `first` is 51 bytes: 46 of request line and fields, 2 of blank line and 3 of body. The
// count must stay 51 whatever follows, even the incomplete "tail" after a second request.
TEST(ParseRequest, TheBytesARequestTookEndWhereTheNextBegins) {
    const std::string first = post("Content-Length: 3\r\n", "abc");
    const ParsedRequest parsed = http::parseRequest(first + kGetB + "tail");
    // The fields checked next describe a request that was read, so the test stops here if there
    // was none.
    ASSERT_EQ(parsed.outcome, ParsedRequest::Outcome::request);
    EXPECT_EQ(parsed.used, first.size());
    EXPECT_TRUE(parsed.keepAlive);
    const ParsedRequest refused = http::parseRequest(finding());
    EXPECT_EQ(refused.outcome, ParsedRequest::Outcome::refused);
    EXPECT_EQ(refused.status, 400);
}

// The installer's own routes, against requests that carry the session's
// token only after a chunked body, where a field does not count.
class TrailerTokenTest : public IsolatedHomeTest {};

TEST_F(TrailerTokenTest, ATokenInATrailerIsRefusedBeforeTheRoutes) {
    ServedSession s([](const installer::ProgressReporter&) { return Error{}; });
    // Puts the session's real token in place of the fixed one, so a refusal cannot be put down to
    // a wrong token. Each search starts again at the front, so the loop ends because the new token
    // does not contain the old.
    const auto withToken = [&](std::string bytes) {
        for (std::size_t at; (at = bytes.find(kFuzzToken)) != std::string::npos;) {
            bytes.replace(at, kFuzzToken.size(), s.token());
        }
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The last two cases are the controls: 403 without a token and 200 with it in the head show
    // that the route does check it and that the swap worked. A 400 for the others thus comes from
    // the framing, before that check.
    const Case cases[] = {
        {"the fuzzer's finding: POST /api/finish", withToken(finding()), 400},
        {"GET /api/status with the token in a trailer",
         withToken("GET /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "0\r\nX-Corvane-Installer-Token: " + std::string(kFuzzToken) + "\r\n\r\n"),
         400},
        {"GET /api/status without the token", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 403},
        {"GET /api/status with the token in its header",
         withToken("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Corvane-Installer-Token: " + std::string(kFuzzToken) +
                   "\r\nConnection: close\r\n\r\n"),
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Answer> answers = overConnection(s.port(), c.bytes);
        // Guards the index below, and also fails if bytes of a chunked body or its trailer were
        // answered as a further request.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
    }
    // All cases share one session, so a single look at the end covers them. Success means waiting
    // out the full 300 ms, which leaves a finish set off by an earlier request time to show.
    EXPECT_FALSE(s.state().waitDone(installer::web::Clock::now() + 300ms)) << "the finish route ran";
}

}  // namespace
}  // namespace corvane::testing
