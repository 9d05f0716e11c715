// The server's limits and time-outs: what a slow, greedy or malicious local
// client gets, and that the others are still answered meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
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
using http::Request;
using http::Response;
using http::ServerOptions;
using Clock = std::chrono::steady_clock;

// Without "Connection: close" the server keeps the connection open after answering, so a reader
// has to stop at the "[]" that ends hello's text for an empty body, or count on a time-out to end
// the connection.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

std::string post(const std::string& body) {
    return "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server has not closed the connection, as far as the client can see.
bool stillOpen(int fd) {
    char c;
    // An orderly close makes recv return 0, which is not below zero, so it counts as closed.
    // Unread answer bytes make it return 1 and count as closed too, so drain the connection before
    // asking. MSG_PEEK leaves such a byte in place for a later read.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(ServerTest, TimeOutsEndConnectionsThatStall) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one sets a
        // single time-out, so the other limits keep their defaults and cannot be what ended the
        // connection.
        ServerOptions (*options)();
        std::string sent;  // then nothing more
        // The statuses expected before the close, in order. An empty list means the server closes
        // without a word, as it does for an unfinished header, while an unfinished body still gets
        // its 408.
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"a header that never ends", [] { return ServerOptions{.readHeaderTimeout = 300ms}; },
         "GET /a HTTP/1.1\r\nHost: x\r\n", {}},
        {"a body that never ends", [] { return ServerOptions{.readBodyTimeout = 300ms}; },
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", {408}},
        {"a kept-alive connection that sends no next request", [] { return ServerOptions{.idleTimeout = 300ms}; },
         kGet, {200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve([](const Request& req, Response& res) { res = hello(req); }, c.options());
        const int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        // Taken before the bytes go out, so the measured time cannot come out shorter than the
        // server's own wait.
        const auto start = Clock::now();
        ASSERT_TRUE(sendAll(fd, c.sent));
        const std::string data = readToEnd(fd);
        const auto took = Clock::now() - start;
        ::close(fd);
        std::vector<int> statuses;
        for (const HttpReply& reply : splitReplies(data)) {
            statuses.push_back(reply.status);
            // Only the server's own answers must carry these headers; the 200 comes from the
            // handler.
            if (reply.status != 200) {
                EXPECT_EQ(reply.header("Content-Security-Policy"), "default-src 'none'");
                EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
            }
        }
        EXPECT_EQ(statuses, c.statuses);
        // The lower bound leaves 50ms of slack under the 300ms time-out. The upper one stays below
        // the 10s after which the client's own recv gives up, so a server that never closes fails
        // here instead of looking like one that did.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
    }
}

// The answer is 8 MiB and the client offers only a small receive window, so the server's write
// stalls once the buffers between them are full. With no progress for 300ms the connection has to
// go.
TEST_F(ServerTest, AClientThatDoesNotReadItsAnswerLosesTheConnectionAfterTheWriteTimeOut) {
    const std::string big(8 << 20, 'x');
    serve(
        [&](const Request& req, Response& res) {
            res = hello(req);
            if (req.path == "/big") res.body = big;
        },
        ServerOptions{.writeTimeout = 300ms});
    const int fd = connectNarrow(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Meanwhile the others are answered.
    EXPECT_EQ(request(port(), "GET", "/other").status, 200);
    // Nothing may be read during this wait, as reading would open the window and let the write
    // move on. 800ms leaves ample room for the 300ms time-out to pass.
    std::this_thread::sleep_for(800ms);
    const std::string data = readToEnd(fd);
    ::close(fd);
    EXPECT_GT(data.size(), 0u);
    // The data includes the status line and headers, so an answer that arrived whole would be
    // longer than the body alone.
    EXPECT_LT(data.size(), big.size()) << "the answer was cut off";
}

TEST_F(ServerTest, TheErrorResponderAnswersWhatTheServerRefuses) {
    std::atomic<int> handled{0};
    const auto handler = [&](const Request& req, Response& res) {
        // Counted before the throw, so a handler that throws still counts as 1. A count of 0
        // therefore proves that the request was refused before any handler saw it.
        ++handled;
        if (req.path == "/throw") throw std::runtime_error("handler failed");
        res = hello(req);
    };
    // Sets the type and the body only. The security headers checked further down are expected on
    // these answers as well, so they must not depend on the responder.
    const auto json = [](int status, Response& res) {
        res.setHeader("Content-Type", "application/json");
        res.body = "{\"error\": \"falha " + std::to_string(status) + "\"}";
    };
    // 1048576 bytes. The limit is inclusive: a body of exactly this size gets 200 and one byte
    // more gets 413.
    constexpr std::size_t kDefaultLimit = 1 << 20;
    struct Case {
        const char* name;
        std::size_t bodyLimit;
        bool asJSON;
        std::string sent;
        int status;
        // Compared only when the status is not 200, so the accepted case leaves it empty.
        std::string body;
        int handled;  // calls of the handler
    };
    const Case cases[] = {
        {"a body at the default limit", kDefaultLimit, false, post(std::string(kDefaultLimit, 'b')), 200, "", 1},
        {"a body over the default limit", kDefaultLimit, false, post(std::string(kDefaultLimit + 1, 'b')), 413,
         "Payload Too Large\n", 0},
        // More than the socket buffers hold: the client still sends when the answer is ready.
        {"a body far over the default limit", kDefaultLimit, false, post(std::string(16 << 20, 'b')), 413,
         "Payload Too Large\n", 0},
        {"a header over the default limit", kDefaultLimit, false,
         "GET /a HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", 431,
         "Request Header Fields Too Large\n", 0},
        {"a handler that throws", kDefaultLimit, false, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500,
         "Internal Server Error\n", 1},
        {"a body over the limit, as JSON", 64 << 10, true, post(std::string((64 << 10) + 1, 'b')), 413,
         "{\"error\": \"falha 413\"}", 0},
        {"a chunked body, as JSON", kDefaultLimit, true,
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n", 400,
         "{\"error\": \"falha 400\"}", 0},
        {"a handler that throws, as JSON", kDefaultLimit, true, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500,
         "{\"error\": \"falha 500\"}", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before the new server starts, so that the count belongs to this case alone.
        handled = 0;
        ServerOptions options{.bodyLimit = c.bodyLimit};
        // Left unset, the responder gives way to the plain text answers such as "Payload Too
        // Large\n".
        if (c.asJSON) options.errorResponder = json;
        serve(handler, options);
        // As a browser does: the whole request first, then the answer.
        const int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        // The 16 MiB body succeeds only if the server goes on taking bytes after it has decided to
        // refuse. Closing with unread data would reset the connection, and the client could lose
        // the answer with it.
        EXPECT_TRUE(sendAll(fd, c.sent)) << "the server must not reset the connection while the client sends";
        ::shutdown(fd, SHUT_WR);
        const std::vector<HttpReply> replies = splitReplies(readToEnd(fd));
        ::close(fd);
        // One reply exactly: the rest of a refused body must not be taken for a second request and
        // answered too.
        ASSERT_EQ(replies.size(), 1u);
        const HttpReply& reply = replies[0];
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(reply.body, c.body);
        }
        // What follows a refused request is never read as a request.
        if (c.status / 100 == 4) {
            // Integer division brings 400, 413 and 431 all to 4. A 500 gives 5 and is left out,
            // since its request had been read properly.
            EXPECT_EQ(reply.header("Connection"), "close");
        }
        // The server's own answers are no page a browser could run or sniff.
        if (c.status != 200) {
            EXPECT_EQ(reply.header("Content-Security-Policy"), "default-src 'none'");
            EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        }
        EXPECT_EQ(handled.load(), c.handled);
    }
}

TEST_F(ServerTest, AtTheConnectionLimitTheLongestWaitingConnectionMakesRoom) {
    serve([](const Request& req, Response& res) { res = hello(req); }, ServerOptions{.maxConnections = 2});
    const int idle = connectLoopback(port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(sendAll(idle, kGet));
    // Reading the answer up to its end does two things: the connection is known to be waiting
    // before the next one opens, and nothing is left over to spoil the empty read expected below.
    ASSERT_NE(readUntil(idle, "[]").find("hello GET /a"), std::string::npos);
    const int partial = connectLoopback(port());
    ASSERT_GE(partial, 0);
    ASSERT_TRUE(sendAll(partial, "GET /a HTTP/1.1\r\n"));

    // With two places taken, this third client is answered only if one of the others is closed.
    EXPECT_EQ(request(port(), "GET", "/third").status, 200);
    EXPECT_EQ(readToEnd(idle), "") << "the idle connection waited longest and was closed";
    EXPECT_TRUE(stillOpen(partial));
    ::close(idle);
    ::close(partial);
}

// A flood that reopens its connections as fast as they are closed keeps its
// bodies' last bytes fresher than a client accepted a moment before: that
// client, its request not read yet, must not be the one that makes room.
TEST_F(ServerTest, AtTheConnectionLimitAClientJustAcceptedOutlastsABodyStillArriving) {
    // The 30s keep the body time-out out of the way, so that only the connection limit can close
    // the unfinished body.
    serve([](const Request& req, Response& res) { res = hello(req); },
          ServerOptions{.readBodyTimeout = 30s, .maxConnections = 2});
    const int body = connectLoopback(port());
    ASSERT_GE(body, 0);
    ASSERT_TRUE(sendAll(body, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
    // The pauses fix the order in which the server sees events: body at 0ms, fresh at about 50ms,
    // "c" at about 80ms and the third client at about 110ms. Judged by last activity alone, fresh
    // (50) would look older than body (80) and be dropped.
    std::this_thread::sleep_for(50ms);
    const int fresh = connectLoopback(port());
    ASSERT_GE(fresh, 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(sendAll(body, "c"));  // the body moved after the fresh one came
    std::this_thread::sleep_for(30ms);

    EXPECT_EQ(request(port(), "GET", "/third").status, 200);
    EXPECT_EQ(readToEnd(body), "") << "the body still arriving made room";
    ASSERT_TRUE(stillOpen(fresh));
    // Being open is not enough: the spared connection must also still get its request answered.
    ASSERT_TRUE(sendAll(fresh, kGet));
    EXPECT_NE(readUntil(fresh, "[]").find("hello GET /a"), std::string::npos);
    ::close(body);
    ::close(fresh);
}

TEST_F(ServerTest, BeyondTheLimitWithEveryConnectionBusyANewOneIsClosed) {
    const std::string big(8 << 20, 'x');
    serve(
        [&](const Request& req, Response& res) {
            res = hello(req);
            if (req.path == "/big") res.body = big;
        },
        ServerOptions{.maxConnections = 2});
    // Two connections in the middle of writing answers their clients do not read yet.
    int busy[2];
    for (int& fd : busy) {
        fd = connectNarrow(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        char c;
        // This recv blocks until the first byte of the answer is there, which proves that the
        // server is already writing. Peeking leaves the byte unread, so the answer can still be
        // split whole later.
        ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 1);
    }
    const auto start = Clock::now();
    const HttpReply refused = request(port(), "GET", "/third");
    EXPECT_FALSE(refused.ok);
    EXPECT_LT(Clock::now() - start, 5s) << "closed, not left waiting";

    // splitReplies drops a body that was cut short, so a count of 1 means all 8 MiB arrived and
    // the refused client did no harm. Draining this answer also frees its place, which the fourth
    // request then takes while busy[1] still holds the other.
    EXPECT_EQ(splitReplies(readToEnd(busy[0])).size(), 1u);
    EXPECT_EQ(request(port(), "GET", "/fourth").status, 200);
    for (int fd : busy) ::close(fd);
}

TEST_F(ServerTest, SlowHeadersOfManyClientsDoNotDelayTheOthers) {
    for (const std::optional<std::size_t> limit : {std::optional<std::size_t>{}, std::optional<std::size_t>{64}}) {
        SCOPED_TRACE(limit ? "at most 64 connections" : "no connection limit");
        // The 10s header time-out has to outlast the 20 requests below. Otherwise it would close
        // slow clients by itself and the count of 200 would fail.
        serve([](const Request& req, Response& res) { res = hello(req); },
              ServerOptions{.readHeaderTimeout = 10s, .maxConnections = limit});
        std::vector<int> slow(200);
        for (int& fd : slow) {
            fd = connectLoopback(port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
        }
        std::atomic<bool> stop{false};
        // From here to the join only EXPECT is used: an ASSERT would return while the thread is
        // still joinable, and destroying it then ends the whole program.
        std::thread trickle([&] {
            while (!stop) {
                // Each "X" lengthens a header line that never ends. Under the limit many of these
                // sockets are already closed by the server, so the result is ignored and
                // MSG_NOSIGNAL keeps SIGPIPE from killing the test.
                for (int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(100ms);
            }
        });
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            EXPECT_EQ(request(port(), "GET", "/normal").status, 200);
            EXPECT_LT(Clock::now() - start, 2s);
        }
        stop = true;
        // The thread must be gone before the descriptors are closed, or it could send on a number
        // that has since been reused.
        trickle.join();
        std::size_t open = 0;
        for (int fd : slow) open += stillOpen(fd) ? 1 : 0;
        if (limit) {
            EXPECT_LE(open, *limit);
        } else {
            EXPECT_EQ(open, slow.size()) << "all slow clients were held at once";
        }
        for (int fd : slow) ::close(fd);
    }
}

}  // namespace
}  // namespace corvane::testing
