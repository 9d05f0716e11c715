// What the server decides on a request's head, before any of its body: the
// caller's head check, the whole-request and stalled-write deadlines, which
// connection gives way when the server is full, and answers shared between
// requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_server.h"
#include "loopback_client.h"
#include "server_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using http::ParsedRequest;
using http::Request;
using http::RequestHead;
using http::Response;
using http::ServerOptions;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the server to send something or close; true when it did.
bool answersWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Refuses every Host but "ok", and says what it saw of the head in the refusal.
std::optional<Response> onlyHostOk(const RequestHead& head) {
    if (head.path == "/throw") throw std::runtime_error("check failed");
    if (head.header("Host") == "ok") return std::nullopt;
    Response res;
    res.status = 403;
    res.body = head.method + " " + head.path + " authority=" + head.authority +
               " length=" + std::to_string(head.contentLength);
    return res;
}

TEST_F(ServerTest, TheHeadCheckAnswersBeforeTheBodyIsRead) {
    // Shared with the handler: the server outlives this body (the fixture
    // stops it), and a connection cut off mid-body still reaches the handler.
    const auto handledCount = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& handled = *handledCount;
    const ServerOptions options{.readBodyTimeout = 10s, .headCheck = onlyHostOk};
    serve(
        [handledCount](const Request& req, Response& res) {
            ++*handledCount;
            res = hello(req);
        },
        options);
    struct Case {
        const char* name;
        std::string head;  // then one byte of a body of 60,000, and nothing more
        int status;        // 0: no answer, the body is still awaited
        std::string body;
    };
    const Case cases[] = {
        {"a foreign Host", "PUT /api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 60000\r\n\r\n",
         403, "PUT /api/settings authority= length=60000"},
        {"an absolute-form target naming the same foreign host",
         "PUT http://evil.example/api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 60000\r\n\r\n",
         403, "PUT /api/settings authority=evil.example length=60000"},
        {"a check that throws", "PUT /throw HTTP/1.1\r\nHost: ok\r\nContent-Length: 60000\r\n\r\n", 500, ""},
        {"the right Host: the body is awaited", "PUT /a HTTP/1.1\r\nHost: ok\r\nContent-Length: 60000\r\n\r\n", 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handled = 0;
        const int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.head + "{"));
        const bool answered = answersWithin(fd, 1s);
        if (c.status == 0) {
            EXPECT_FALSE(answered);
            ::close(fd);
            continue;
        }
        ASSERT_TRUE(answered) << "refused on the head, not after the body's time-out";
        const auto replies = splitReplies(readToEnd(fd));
        ::close(fd);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(replies[0].body, c.body);
        }
        EXPECT_EQ(replies[0].header("Connection"), "close");
        EXPECT_EQ(replies[0].header("Content-Security-Policy"), "default-src 'none'");
        EXPECT_EQ(replies[0].header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(handled.load(), 0);

        // The parser the fuzzer reads with refuses the same head alike.
        const ParsedRequest parsed = http::parseRequest(c.head + "{", options);
        EXPECT_EQ(parsed.outcome, ParsedRequest::Outcome::refused);
        EXPECT_EQ(parsed.status, c.status);
    }
}

TEST_F(ServerTest, DeadlinesBoundAWholeRequestAndAStalledWrite) {
    const auto big = std::make_shared<const std::string>(std::size_t{8} << 20, 'x');
    struct Case {
        const char* name;
        ServerOptions options;
        bool narrow;                     // the client takes nothing of its answer
        std::vector<std::string> pieces;  // sent 150 ms apart, then nothing
        std::string lastStatus;          // the status line's code of the last answer, "" for none
    };
    const Case cases[] = {
        // Each part keeps within its own limit; the request as a whole does not.
        {"a head and a body trickled within their own limits",
         ServerOptions{.readHeaderTimeout = 10s, .readBodyTimeout = 10s, .requestTimeout = 700ms},
         false,
         {"POST /a HTTP/1.1\r\n", "Host: x\r\n", "Content-Length: 10\r\n", "\r\n", "ab", "cd", "ef", "gh", "ij"},
         "408"},
        {"a head trickled past the whole request's limit",
         ServerOptions{.readHeaderTimeout = 10s, .requestTimeout = 500ms},
         false,
         {"GET /a HTTP/1.1\r\n", "Host: x\r\n", "X-1: 1\r\n", "X-2: 2\r\n", "X-3: 3\r\n", "X-4: 4\r\n", "X-5: 5\r\n"},
         ""},
        {"an answer its client stops reading",
         ServerOptions{.writeTimeout = 30s, .writeStallTimeout = 400ms},
         true,
         {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
         "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(
            [&](const Request& req, Response& res) {
                res = hello(req);
                if (req.path == "/big") res.sharedBody = big;
            },
            c.options);
        const int fd = c.narrow ? connectNarrow(port()) : connectLoopback(port());
        ASSERT_GE(fd, 0);
        const auto start = Clock::now();
        for (const std::string& piece : c.pieces) {
            if (!sendAll(fd, piece)) break;
            std::this_thread::sleep_for(150ms);
        }
        if (c.narrow) {
            // Not a byte read until the server has had time to give up.
            std::this_thread::sleep_for(1500ms);
        }
        const std::string data = readToEnd(fd);
        const auto took = Clock::now() - start;
        ::close(fd);
        if (c.lastStatus.empty()) {
            EXPECT_EQ(data, "");
        } else {
            EXPECT_EQ(data.substr(0, 12), "HTTP/1.1 " + c.lastStatus);
        }
        if (c.narrow) {
            EXPECT_LT(data.size(), big->size()) << "the answer was cut off";
        }
        EXPECT_LT(took, 5s) << "well before the 10 s and 30 s limits";
    }
}

TEST_F(ServerTest, AtTheConnectionLimitAStalledRequestGivesWay) {
    const auto big = std::make_shared<const std::string>(std::size_t{8} << 20, 'x');
    struct Case {
        const char* name;
        std::string sent;
        bool narrow;
        std::chrono::milliseconds stalledFor;  // before the new connection comes
    };
    const Case cases[] = {
        {"a body that stopped arriving", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", false, 100ms},
        {"an answer its client stopped reading", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true, 1500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(
            [&](const Request& req, Response& res) {
                res = hello(req);
                if (req.path == "/big") res.sharedBody = big;
            },
            ServerOptions{.readBodyTimeout = 30s, .writeTimeout = 30s, .maxConnections = 2});
        int stalled[2];
        for (int& fd : stalled) {
            fd = c.narrow ? connectNarrow(port()) : connectLoopback(port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, c.sent));
        }
        std::this_thread::sleep_for(c.stalledFor);
        const auto start = Clock::now();
        const HttpReply reply = request(port(), "GET", "/new");
        EXPECT_EQ(reply.status, 200);
        EXPECT_LT(Clock::now() - start, 1s);
        if (!c.narrow) {
            // The one stalled longest, the first, went. (A stalled reader
            // would see its end only after the answer's queued bytes.)
            pollfd p{stalled[0], POLLRDHUP, 0};
            EXPECT_EQ(::poll(&p, 1, 1000), 1);
            EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
        }
        for (int fd : stalled) ::close(fd);
    }
}

TEST_F(ServerTest, ASharedAnswerIsSentWholeAndHeldByReferenceOnly) {
    auto shared = std::make_shared<const std::string>(std::size_t{4} << 20, 's');
    serve([&](const Request& req, Response& res) {
        res.setHeader("Content-Type", "text/plain");
        res.sharedBody = shared;
        if (req.path == "/gone") res.body = "ignored";
    });
    const HttpReply whole = request(port(), "GET", "/x");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(shared->size()));
    EXPECT_TRUE(whole.body == *shared);
    const HttpReply head = request(port(), "HEAD", "/x");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(shared->size()));
    EXPECT_EQ(head.body, "");

    // A client that stops reading holds the answer through the server; once
    // the connection ends, nothing does but us.
    const int fd = connectNarrow(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto deadline = Clock::now() + 2s;
    while (shared.use_count() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared.use_count(), 2);
    ::close(fd);
    while (shared.use_count() > 1 && Clock::now() < deadline + 3s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace corvane::testing
