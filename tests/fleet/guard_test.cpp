// The agent's lock on its local server (web::guard), in process: which
// Host, Origin and Content-Type reach the routes, what the others get, and
// the security headers on every answer, refusals included.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/web/agent_routes.h"

namespace corvane::monitor::web {
namespace {

constexpr const char* kHost = "127.0.0.1:8844";
constexpr const char* kOrigin = "http://127.0.0.1:8844";
constexpr const char* kJson = "application/json";
constexpr const char* kSecret = "{\"devices\":[\"dentro\"]}";

struct Case {
    const char* name;
    const char* method;
    const char* host;         // nullptr: no Host header
    const char* origin;       // nullptr: no Origin header
    const char* contentType;  // nullptr: none
    const char* body;
    int status;  // 200: passed on to the routes
};

const Case kCases[] = {
    // Host: only the dashboard's own two names, with the port.
    {"page by address", "GET", kHost, nullptr, nullptr, "", 200},
    {"page by name", "GET", "localhost:8844", nullptr, nullptr, "", 200},
    {"HEAD", "HEAD", kHost, nullptr, nullptr, "", 200},
    {"rebinding name", "GET", "evil.example:8844", nullptr, nullptr, "", 403},
    {"rebinding name, no port", "GET", "evil.example", nullptr, nullptr, "", 403},
    {"our address without the port", "GET", "127.0.0.1", nullptr, nullptr, "", 403},
    {"another port", "GET", "127.0.0.1:8845", nullptr, nullptr, "", 403},
    {"longer port", "GET", "127.0.0.1:88440", nullptr, nullptr, "", 403},
    {"our name as a prefix", "GET", "localhost:8844.evil.example", nullptr, nullptr, "", 403},
    {"other loopback address", "GET", "127.0.0.2:8844", nullptr, nullptr, "", 403},
    {"IPv6 loopback", "GET", "[::1]:8844", nullptr, nullptr, "", 403},
    {"no Host", "GET", nullptr, nullptr, nullptr, "", 403},
    {"empty Host", "GET", "", nullptr, nullptr, "", 403},
    {"rebinding with our Origin", "POST", "evil.example:8844", kOrigin, kJson, "{}", 403},
    // A read from another origin reaches the routes; without CORS headers the
    // browser keeps the answer from that origin's script.
    {"cross-origin GET", "GET", kHost, "http://evil.example", nullptr, "", 200},
    {"OPTIONS is no change", "OPTIONS", kHost, "http://evil.example", nullptr, "", 200},

    // Changes: only from the dashboard's own page.
    {"POST from the page", "POST", kHost, kOrigin, kJson, "{}", 200},
    {"POST from the page by name", "POST", "localhost:8844", "http://localhost:8844", kJson, "{}", 200},
    {"PUT from the page", "PUT", kHost, kOrigin, kJson, "{}", 200},
    {"DELETE from the page, no body", "DELETE", kHost, kOrigin, nullptr, "", 200},
    {"DELETE from the page, JSON type, no body", "DELETE", kHost, kOrigin, kJson, "", 200},
    {"POST without Origin", "POST", kHost, nullptr, kJson, "{}", 403},
    {"POST from another site", "POST", kHost, "http://evil.example", kJson, "{}", 403},
    {"POST from an opaque origin", "POST", kHost, "null", kJson, "{}", 403},
    {"POST from https", "POST", kHost, "https://127.0.0.1:8844", kJson, "{}", 403},
    {"POST from another port", "POST", kHost, "http://127.0.0.1:8845", kJson, "{}", 403},
    {"POST with an Origin holding a path", "POST", kHost, "http://127.0.0.1:8844/", kJson, "{}", 403},
    {"POST from a look-alike", "POST", kHost, "http://127.0.0.1:8844.evil.example", kJson, "{}", 403},
    {"DELETE from another site", "DELETE", kHost, "http://evil.example", nullptr, "", 403},
    {"PUT from another site", "PUT", kHost, "http://evil.example", kJson, "{}", 403},
    {"PATCH from another site", "PATCH", kHost, "http://evil.example", kJson, "{}", 403},
    {"unknown method from another site", "PROPFIND", kHost, "http://evil.example", nullptr, "", 403},

    // A body only as JSON: the types a form or a plain fetch may send
    // across sites without asking first are refused.
    {"JSON with a charset", "POST", kHost, kOrigin, "application/json; charset=utf-8", "{}", 200},
    {"JSON in capitals", "POST", kHost, kOrigin, "Application/JSON", "{}", 200},
    {"form", "POST", kHost, kOrigin, "application/x-www-form-urlencoded", "host=127.0.0.9", 415},
    {"multipart form", "POST", kHost, kOrigin, "multipart/form-data; boundary=x", "--x--", 415},
    {"plain text holding JSON", "POST", kHost, kOrigin, "text/plain", "{}", 415},
    {"plain text with a JSON parameter", "POST", kHost, kOrigin, "text/plain; application/json", "{}", 415},
    {"a longer JSON-like type", "PUT", kHost, kOrigin, "application/jsonp", "{}", 415},
    {"no type with a body", "POST", kHost, kOrigin, nullptr, "{}", 415},
    {"form, DELETE with a body", "DELETE", kHost, kOrigin, "application/x-www-form-urlencoded", "a=b", 415},
};

bool isSecurityHeaderSet(const http::Response& res) {
    const std::string csp(res.header("Content-Security-Policy"));
    return csp.find("frame-ancestors 'none'") != std::string::npos && csp.find("script-src 'self'") != std::string::npos &&
           csp.find("unsafe-inline") == std::string::npos && csp.find("unsafe-eval") == std::string::npos &&
           res.header("X-Content-Type-Options") == "nosniff" && res.header("Referrer-Policy") == "no-referrer";
}

bool isCorsHeader(std::string_view name) {
    constexpr std::string_view kPrefix = "Access-Control-";
    return name.size() >= kPrefix.size() && http::equalFoldASCII(name.substr(0, kPrefix.size()), kPrefix);
}

TEST(Guard, PassesOnlyTheDashboardsOwnRequests) {
    int reached = 0;
    const http::Handler guarded = guard([&reached](const http::Request&, http::Response& res) {
        ++reached;
        res.status = 200;
        res.setHeader("Content-Type", "application/json");
        res.body = kSecret;
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        http::Request req;
        req.method = c.method;
        req.target = req.path = "/api/devices";
        if (c.host != nullptr) req.headers.emplace_back("Host", c.host);
        if (c.origin != nullptr) req.headers.emplace_back("Origin", c.origin);
        if (c.contentType != nullptr) req.headers.emplace_back("Content-Type", c.contentType);
        req.body = c.body;
        const int before = reached;
        http::Response res;
        guarded(req, res);

        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0) << "the routes ran";
        if (c.status != 200) {
            EXPECT_EQ(res.body.find("dentro"), std::string::npos) << "a refusal carries nothing of the routes";
            EXPECT_FALSE(res.body.empty()) << "a refusal says why";
        }
        EXPECT_TRUE(isSecurityHeaderSet(res));
        for (const auto& [name, value] : res.headers) {
            EXPECT_FALSE(isCorsHeader(name)) << name << ": " << value;
        }
    }
}

// A body that did not arrive whole is still a body: its type decides.
TEST(Guard, ABodyCutShortIsJudgedByItsType) {
    const http::Handler guarded = guard([](const http::Request&, http::Response& res) { res.status = 200; });
    for (const auto& [type, status] : std::vector<std::pair<std::string, int>>{{"text/plain", 415}, {kJson, 200}}) {
        SCOPED_TRACE(type);
        http::Request req;
        req.method = "POST";
        req.target = req.path = "/api/devices";
        req.headers = {{"Host", kHost}, {"Origin", kOrigin}, {"Content-Type", type}};
        req.bodyError = true;
        http::Response res;
        guarded(req, res);
        EXPECT_EQ(res.status, status);
    }
}

}  // namespace
}  // namespace corvane::monitor::web
