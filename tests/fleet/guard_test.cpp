// The local server's lock in front of every route: which requests reach the
// routes at all, what the others are answered, and the headers on every
// answer. The routes are a stand-in that counts the requests it gets.
#include <gtest/gtest.h>

#include "monitor/web/agent_routes.h"

namespace corvane::monitor::web {
namespace {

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
    int reached = 0;
    const http::Handler handler = guard([&reached](const http::Request&, http::Response& res) {
        ++reached;
        res.status = 200;
        res.setHeader("Content-Type", "application/json");
        res.body = "{}";
    });
    for (const GuardCase& c : kCases) {
        SCOPED_TRACE(c.what);
        http::Request req;
        req.method = c.method;
        req.target = req.path = "/api/devices";
        if (c.host) req.headers.emplace_back("Host", c.host);
        if (c.origin) req.headers.emplace_back("Origin", c.origin);
        if (c.contentType) req.headers.emplace_back("Content-Type", c.contentType);
        req.body = c.body;
        req.bodyError = c.bodyCutOff;
        const int before = reached;
        http::Response res;
        handler(req, res);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0);
        if (c.status != 200) {
            // A refusal carries none of the API's answer.
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_NE(res.body, "{}");
        }
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
        EXPECT_NE(res.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string_view::npos);
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "");
    }
}

}  // namespace
}  // namespace corvane::monitor::web
