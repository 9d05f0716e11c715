// The local server's lock in front of every route: which requests reach the
// routes at all, what the others are answered, and the headers on every
// answer. The routes are a stand-in that counts the requests it gets.
#include <gtest/gtest.h>

#include "monitor/web/guard.h"
#include "monitor/web/agent_server.h"

namespace corvane::monitor::web {
namespace {

// Tries the guard in two ways. Whole requests built from this table go through the handler that
// guard() wraps around counting routes, and raw heads go through http::parseRequest() with the
// options of serverOptions(), where a refusal must come before the body. In both, the Host has to
// be the dashboard's own, and a change also needs the dashboard's Origin and, if it has a body, a
// JSON type. A nullptr leaves the field out of the request, which is not the same as sending it
// empty.
struct GuardCase {
    const char* what;
    const char* method;
    const char* host;
    const char* origin;       // nullptr: none
    const char* contentType;  // nullptr: none
    const char* body;
    bool bodyCutOff;
    int status;  // 200: reached the routes
};

// Name and port must both match, so 8845 is refused. Reads pass whatever their Origin; changes
// need one, and the text "null", which browsers send for sandboxed pages, does not count. The
// form's body is not JSON either, yet the answer is 415 and not 400, so the type is judged before
// the content. A DELETE with an empty body passes, but the same empty body marked as cut off gets
// 400.
const GuardCase kCases[] = {
    {"a read", "GET", "127.0.0.1:8844", nullptr, nullptr, "", false, 200},
    {"a read by name", "GET", "localhost:8844", nullptr, nullptr, "", false, 200},
    {"a read from another page", "GET", "127.0.0.1:8844", "https://example.com", nullptr, "", false, 200},
    {"a rebound name", "GET", "attacker.example:8844", nullptr, nullptr, "", false, 403},
    {"another port", "GET", "127.0.0.1:8845", nullptr, nullptr, "", false, 403},
    {"no Host", "GET", nullptr, nullptr, nullptr, "", false, 403},
    {"a change from the dashboard", "POST", "127.0.0.1:8844", "http://127.0.0.1:8844", "application/json",
     R"({"host":"127.0.5.1"})", false, 200},
    {"a change from the dashboard by name", "PUT", "localhost:8844", "http://localhost:8844",
     "application/json; charset=utf-8", R"({"name":"a"})", false, 200},
    {"a removal without a body", "DELETE", "127.0.0.1:8844", "http://127.0.0.1:8844", nullptr, "", false, 200},
    {"a change without Origin", "POST", "127.0.0.1:8844", nullptr, "application/json", "{}", false, 403},
    {"a change from another site", "POST", "127.0.0.1:8844", "https://example.com", "application/json", "{}",
     false, 403},
    {"a change from a sandboxed page", "DELETE", "127.0.0.1:8844", "null", nullptr, "", false, 403},
    {"a change from another port's page", "POST", "127.0.0.1:8844", "http://127.0.0.1:8845", "application/json", "{}",
     false, 403},
    {"a change with a foreign Host", "POST", "evil:8844", "http://127.0.0.1:8844", "application/json", "{}", false,
     403},
    {"a form", "POST", "127.0.0.1:8844", "http://127.0.0.1:8844", "application/x-www-form-urlencoded",
     "host=127.0.5.1", false, 415},
    {"plain text", "PUT", "127.0.0.1:8844", "http://127.0.0.1:8844", "text/plain", R"({"name":"a"})", false, 415},
    {"a body without its type", "POST", "127.0.0.1:8844", "http://127.0.0.1:8844", nullptr, "{}", false, 415},
    {"a body that is not JSON", "DELETE", "127.0.0.1:8844", "http://127.0.0.1:8844", "application/json", "{host",
     false, 400},
    {"a body cut off", "DELETE", "127.0.0.1:8844", "http://127.0.0.1:8844", "application/json", "", true, 400},
    {"JSON cut off", "POST", "127.0.0.1:8844", "http://127.0.0.1:8844", "application/json", R"({"host":)", true,
     400},
};

TEST(AgentGuard, LetsThroughOnlyTheDashboardsOwnRequests) {
    // The count runs on over all cases, because one handler serves them all. Each case therefore
    // compares it with its own starting value.
    int reached = 0;
    const http::Handler handler = guard([&reached](const http::Request&, http::Response& res) {
        ++reached;
        res.status = 200;
        // The routes' type and body differ from those of a refusal, so an answer that leaked
        // through would show in the checks below.
        res.setHeader("Content-Type", "application/json");
        res.body = "{}";
    });
    for (const GuardCase& c : kCases) {
        SCOPED_TRACE(c.what);
        http::Request req;
        req.method = c.method;
        // No parser is involved here, so target and path are both filled in by hand.
        req.target = req.path = "/api/devices";
        // A std::string must not be built from a null pointer, so the test for nullptr is needed
        // as well as being what "none" means.
        if (c.host) req.headers.emplace_back("Host", c.host);
        if (c.origin) req.headers.emplace_back("Origin", c.origin);
        if (c.contentType) req.headers.emplace_back("Content-Type", c.contentType);
        req.body = c.body;
        // Marks a body that did not arrive whole. The guard has to refuse it even where the part
        // that came looks acceptable.
        req.bodyError = c.bodyCutOff;
        const int before = reached;
        http::Response res;
        handler(req, res);
        EXPECT_EQ(res.status, c.status);
        // Exactly one call for a request let through and none for a refused one; a status of 200
        // alone would not prove that the routes ran.
        EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0);
        if (c.status != 200) {
            // A refusal carries none of the API's answer.
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_NE(res.body, "{}");
        }
        // From here on the checks apply to every answer, passed or refused.
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
        EXPECT_NE(res.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string_view::npos);
        // Without this field a browser keeps the answer from a page of another origin. That is why
        // a read from another page may get 200 in the table. A missing field reads as empty text.
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "");
    }
}

// The guard's refusals decided on the head, as the agent's server parses
// raw bytes: a refused request never has its body waited for (here the
// announced 60,000 bytes never come).
TEST(AgentGuard, RefusesOnTheHeadBeforeAnyBody) {
    struct Case {
        const char* what;
        // The test adds the closing blank line itself, so each entry must end with a line break.
        std::string head;  // request line and fields, without the blank line
        http::ParsedRequest::Outcome outcome;
        int status;  // of a refusal
    };
    // Announces a body that no case supplies. A refusal that waited for the body would not come
    // out as a refusal here.
    const std::string body = "Content-Length: 60000\r\n";
    // The pair of fields that a change from the dashboard carries. The cases using it can fail
    // only by their content type.
    const std::string dashboard = "Host: 127.0.0.1:8844\r\nOrigin: http://127.0.0.1:8844\r\n";
    using Outcome = http::ParsedRequest::Outcome;
    // A target written as a full address is held to the same rule as the Host field: the
    // dashboard's own passes, another host gets 403 even when its Host field agrees with it. The 0
    // in the accepted cases is a filler and is not compared.
    const Case cases[] = {
        {"another site's Host", "PUT /api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n" + body,
         Outcome::refused, 403},
        {"a change without Origin", "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nContent-Type: application/json\r\n" + body,
         Outcome::refused, 403},
        {"a change from another site", "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nOrigin: https://evil.example\r\n"
         "Content-Type: application/json\r\n" + body, Outcome::refused, 403},
        {"a form", "POST /api/devices HTTP/1.1\r\n" + dashboard + "Content-Type: application/x-www-form-urlencoded\r\n" + body,
         Outcome::refused, 415},
        {"an absolute target at another host", "GET http://evil.example:8844/ HTTP/1.1\r\nHost: evil.example:8844\r\n",
         Outcome::refused, 403},
        {"an absolute target at the dashboard", "GET http://127.0.0.1:8844/api/status HTTP/1.1\r\nHost: 127.0.0.1:8844\r\n",
         Outcome::request, 0},
        {"the dashboard's change, body still to come", "PUT /api/settings HTTP/1.1\r\n" + dashboard +
         "Content-Type: application/json\r\n" + body, Outcome::request, 0},
    };
    // These options carry the guard's check on the head into the parser; they are what makes a
    // refused outcome with status 403 or 415 possible below.
    const http::ServerOptions options = serverOptions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const http::ParsedRequest parsed = http::parseRequest(c.head + "\r\n", options);
        EXPECT_EQ(parsed.outcome, c.outcome);
        if (c.outcome == Outcome::refused) EXPECT_EQ(parsed.status, c.status);
        // An accepted change is handed on with its body marked as incomplete, since none of the
        // 60,000 bytes came. The accepted read announces no body and is left out of this check.
        if (c.outcome == Outcome::request && parsed.request.contentLength > 0) EXPECT_TRUE(parsed.request.bodyError);
    }
    // What the refusal says, with the guard's headers.
    const auto refused = guardHead()(http::parseRequest("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").request);
    // This request was parsed without the server's options, so the parser lets it by and
    // guardHead() is asked directly. A filled result is the refusal to send; an empty one would
    // make the lines below dereference nothing.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "Endereço não permitido.\n");
    // A refusal made on the head never goes through the handler of guard(), so it has to bring
    // these headers itself.
    EXPECT_EQ(refused->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(refused->header("Content-Security-Policy").empty());
}

}  // namespace
}  // namespace corvane::monitor::web
