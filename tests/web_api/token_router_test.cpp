// What a client sees from the token check and the router, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>

#include "installer/web/page.h"
#include "served_session.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using installer::web::linuxInstallerStatus;

constexpr const char* kPlain = "text/plain; charset=utf-8";

// Serves a session whose install function only counts its calls and returns an error, so that an
// accepted start can be seen without installing anything.
class TokenRouterTest : public IsolatedHomeTest {
protected:
    TokenRouterTest()
        : session([this](const installer::ProgressReporter&) {
              ++installs;
              return Error::message("no install in this test");
          }) {}

    std::string token() const { return session.token(); }
    // Keeps the length and changes the last digit only: a token ending in "3f" ends in "3a" here,
    // and one ending in "a" ends in "b". A refusal therefore has to come from comparing the
    // content, not the size.
    std::string oneByteOff() const {
        std::string t = token();
        t.back() = t.back() == 'a' ? 'b' : 'a';
        return t;
    }

    // Declared before the session because the install function uses it: members are destroyed in
    // reverse order, so the counter outlives the session. It is atomic so that the install
    // function may run on another thread than the test.
    std::atomic<int> installs{0};
    ServedSession session;
};

// Which answer a case expects.
enum class Answer { forbidden, page, status, notAllowed, redirect, started };

// One request and what must follow from it. The heartbeat and seen flags are checked for every
// case, while allow and location matter only for the answers named beside them.
struct Case {
    const char* name;
    std::string method;
    std::string target;                   // "{T}" stands for the token, "{X}" for a wrong one
    std::vector<std::string> headerLines; // the same placeholders
    Answer answer;
    std::string allow;     // for notAllowed
    std::string location;  // for redirect
    bool heartbeat;        // lastHeartbeat refreshed
    bool seen;             // clientSeen set
};

// Replaces every mark, so "/?token={X}&token={T}" gets both tokens. Each search starts again from
// the front, which ends only because no value contains its own mark; tokens are plain hex digits.
std::string fill(std::string s, const std::string& token, const std::string& wrong) {
    // The first pair spells out its type so that the list's element type can be deduced; the
    // second is a bare braced pair that takes it on.
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{T}", token}, {"{X}", wrong}}) {
        for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
    }
    return s;
}

// The table fixes the order of the checks: an unclean path is redirected first, then the method is
// checked, and the token last. That is why a PUT without a token gets 405 rather than 403, and a
// POST to "/api//start" gets a redirect. Paths with no GET route of their own fall to the page, so
// the command paths list GET and HEAD in Allow next to POST.
TEST_F(TokenRouterTest, AnswersAndEffectsByRequest) {
    const std::string H = "X-Corvane-Installer-Token: ";
    // A header that is not blank decides alone, even when it is wrong and the query is right; a
    // blank one counts as absent. Blanks around a token are dropped after decoding: "%20%09{T}+"
    // is a space, a tab, the token and a space.
    const Case cases[] = {
        {"no token", "GET", "/", {}, Answer::forbidden, "", "", false, false},
        {"no token for the status", "GET", "/api/status", {}, Answer::forbidden, "", "", false, false},
        {"favicon without token", "GET", "/favicon.ico", {}, Answer::forbidden, "", "", false, false},
        {"token one digit short", "GET", "/?token={T}", {}, Answer::forbidden, "", "", false, false},
        {"token one byte off", "GET", "/?token={X}", {}, Answer::forbidden, "", "", false, false},
        {"token one byte off in header", "GET", "/api/status", {H + "{X}"}, Answer::forbidden, "", "", false, false},
        {"token in query", "GET", "/?token={T}", {}, Answer::page, "", "", true, true},
        {"blanks around query token", "GET", "/?token=%20%09{T}+", {}, Answer::page, "", "", true, true},
        {"blanks around header token", "GET", "/api/status", {H + " {T}\t"}, Answer::status, "", "", true, true},
        {"header name in other case", "GET", "/api/status", {"x-corvane-INSTALLER-token: {T}"}, Answer::status, "",
         "", true, true},
        {"wrong header beats right query", "GET", "/?token={T}", {H + "{X}"}, Answer::forbidden, "", "", false,
         false},
        {"short header beats right query", "GET", "/?token={T}", {H + "abc"}, Answer::forbidden, "", "", false,
         false},
        {"blank header falls back to query", "GET", "/?token={T}", {H + "  "}, Answer::page, "", "", true, true},
        {"first header value counts", "GET", "/api/status", {H + "{X}", H + "{T}"}, Answer::forbidden, "", "",
         false, false},
        {"first query value counts", "GET", "/?token={X}&token={T}", {}, Answer::forbidden, "", "", false, false},
        {"other query parameters ignored", "GET", "/?a=1&token={T}&b", {}, Answer::page, "", "", true, true},
        {"GET of a command path gets the page", "GET", "/api/start?token={T}", {}, Answer::page, "", "", true,
         true},
        {"HEAD of the page", "HEAD", "/?token={T}", {}, Answer::page, "", "", true, true},
        {"HEAD of the status", "HEAD", "/api/status", {H + "{T}"}, Answer::status, "", "", true, true},
        {"HEAD without token", "HEAD", "/", {}, Answer::forbidden, "", "", false, false},
        {"start refreshes only the heartbeat", "POST", "/api/start", {H + "{T}"}, Answer::started, "", "", true,
         false},
        {"start without token", "POST", "/api/start", {}, Answer::forbidden, "", "", false, false},
        {"POST of the page", "POST", "/", {H + "{T}"}, Answer::notAllowed, "GET, HEAD", "", false, false},
        {"POST of the page without token", "POST", "/", {}, Answer::notAllowed, "GET, HEAD", "", false, false},
        {"POST of the status", "POST", "/api/status?token={T}", {}, Answer::notAllowed, "GET, HEAD", "", false,
         false},
        {"PUT of the start", "PUT", "/api/start", {}, Answer::notAllowed, "GET, HEAD, POST", "", false, false},
        {"DELETE of the finish", "DELETE", "/api/finish", {H + "{T}"}, Answer::notAllowed, "GET, HEAD, POST", "",
         false, false},
        {"OPTIONS of open-url", "OPTIONS", "/api/open-url", {}, Answer::notAllowed, "GET, HEAD, POST", "", false,
         false},
        {"doubled slash", "GET", "//api/status?token={T}", {}, Answer::redirect, "", "/api/status?token={T}", false,
         false},
        {"dot segment", "GET", "/./?token={T}", {}, Answer::redirect, "", "/?token={T}", false, false},
        {"dot-dot segment", "GET", "/x/../api/status", {H + "{T}"}, Answer::redirect, "", "/api/status", false,
         false},
        {"dot-dot above the root", "GET", "/../api/status", {}, Answer::redirect, "", "/api/status", false, false},
        {"redirect comes before 405", "POST", "/api//start", {}, Answer::redirect, "", "/api/start", false, false},
        {"trailing slash is clean", "GET", "/api/status/?token={T}", {}, Answer::page, "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wrong = oneByteOff();
        std::string target = fill(c.target, token(), wrong);
        // The marks cannot express a shortened token, so this case is picked by its name. The
        // target ends with the token, so dropping one character leaves 31 digits. Renaming the
        // case in the table alone would send the full token and get the page.
        if (std::string(c.name) == "token one digit short") target.pop_back();
        std::vector<std::string> lines;
        for (const auto& line : c.headerLines) lines.push_back(fill(line, token(), wrong));
        {
            // All cases share one session, so what an earlier one left must be cleared first. The
            // inner scope releases the lock before ageHeartbeat(), which takes the same mutex and
            // would otherwise block on it.
            std::unique_lock lock(session.state().mu);
            session.state().clientSeen = false;
            session.state().status = linuxInstallerStatus::initial();
        }
        session.ageHeartbeat();

        const HttpReply reply = request(session.port(), c.method, target, lines);
        ASSERT_TRUE(reply.ok);
        // A refused or redirected request must leave both marks alone. The accepted start moves
        // the heartbeat without setting clientSeen.
        EXPECT_EQ(session.heartbeatMoved(), c.heartbeat);
        EXPECT_EQ(session.clientSeen(), c.seen);
        // HEAD must give the status and headers of the matching GET with an empty body.
        const bool head = c.method == "HEAD";
        switch (c.answer) {
            case Answer::forbidden:
                EXPECT_EQ(reply.status, 403);
                EXPECT_EQ(reply.body, head ? "" : "forbidden\n");
                EXPECT_EQ(reply.header("Content-Type"), kPlain);
                EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
                break;
            case Answer::page: {
                const std::string page = installer::web::renderInstallerWebBridgeHTML(token());
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
                EXPECT_EQ(reply.header("Cache-Control"), "no-store");
                // The length is that of the full page for HEAD too, although no body follows.
                EXPECT_EQ(reply.header("Content-Length"), std::to_string(page.size()));
                EXPECT_EQ(reply.body, head ? "" : page);
                break;
            }
            case Answer::status:
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
                EXPECT_EQ(reply.header("Cache-Control"), "no-store");
                EXPECT_EQ(reply.body, head ? ""
                                           : "{\"installing\":false,\"done\":false,\"percent\":0,"
                                             "\"detail\":\"Preparando a instalação…\"}\n");
                break;
            case Answer::notAllowed:
                EXPECT_EQ(reply.status, 405);
                EXPECT_EQ(reply.header("Allow"), c.allow);
                EXPECT_EQ(reply.body, "Method Not Allowed\n");
                EXPECT_EQ(reply.header("Content-Type"), kPlain);
                EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
                break;
            case Answer::redirect:
                EXPECT_EQ(reply.status, 307);
                // The query survives the redirect, so a token given there is still present in the
                // new address. Status 307 also tells the client to repeat the same method.
                EXPECT_EQ(reply.header("Location"), fill(c.location, token(), wrong));
                break;
            case Answer::started:
                EXPECT_EQ(reply.status, 202);
                EXPECT_EQ(reply.body, "");
                // The answer has no body, so no type may be announced for one.
                EXPECT_FALSE(reply.hasHeader("Content-Type"));
                break;
        }
    }
    // Only the one accepted start may have reached the install sequence; the
    // rejected and redirected command requests must not.
    for (int i = 0; i < 200 && installs.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 2 seconds for the first install and stops as soon as it is
    // counted. This extra pause gives a second, unwanted one time to show up before the count is
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(installs.load(), 1);
}

}  // namespace
}  // namespace corvane::testing
