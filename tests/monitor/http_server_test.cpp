/*
 * Drives the agent's HTTP server over real loopback sockets, from the listening call to the bytes
 * of the replies. The main fixture fills a router, hands it to a server on a free port and runs
 * that server on a second thread, while the test thread sends requests and parses what comes back.
 * Stopping the server and joining its thread must come before its result is read. Further tests
 * cover a port already in use and how fetchLoopback() reports a refused connection, a silent
 * listener and an error status.
 */
#include "monitor/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http/router.h"
#include "loopback_http.h"

namespace corvane::monitor::agent_http {
namespace {

using corvane::testing::exchange;
using corvane::testing::parseReplies;
using corvane::testing::request;

// A server on a port of the system's choosing, run on a thread of its own.
class MonitorHttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        ::corvane::http::Router router;
        // Runs on the server's thread while the test body reads the counter from its own, hence
        // the atomic.
        router.add("GET", "/page", [this](const ::corvane::http::Request&, ::corvane::http::Response& res) {
            ++calls;
            res.setHeader("Content-Type", "text/html; charset=utf-8");
            res.body = "<p>olá</p>";
        });
        router.add("GET", "/api/status", [](const ::corvane::http::Request&, ::corvane::http::Response& res) {
            res.setHeader("Content-Type", "application/json");
            res.body = R"({"app":"x"})";
        });
        // Echoes what the handler was given.
        router.add("POST", "/echo", [](const ::corvane::http::Request& req, ::corvane::http::Response& res) {
            res.status = 201;
            res.body = req.method + "|" + req.path + "|" + req.rawQuery + "|" + std::string(req.header("x-a")) +
                       "|" + req.body;
        });
        // Port 0 lets the system pick a free one, which port() reports below. The router is
        // captured by value because the local one is gone when SetUp() returns, before the first
        // request.
        auto listening = Server::listen(0, [router](const auto& req, auto& res) { router.serve(req, res); });
        ASSERT_TRUE(listening) << listening.error().text();
        server = std::move(*listening);
        port = server->port();
        // The thread calls run() through the member, so server has to be set before it starts. It
        // also writes served, which nothing may read until the thread is joined.
        runner = std::thread([this] { served = server->run(); });
    }
    // Runs even when an ASSERT in SetUp() failed, so there may be no server or no thread yet.
    // stop() has to come first: join() waits for run() to return.
    void TearDown() override {
        if (server) server->stop();
        if (runner.joinable()) runner.join();
        EXPECT_FALSE(served) << served.text();
    }

    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::thread runner;
    Error served;
    std::atomic<int> calls{0};
};

TEST_F(MonitorHttpServer, AnswersByPathAndMethod) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: not checked
    };
    // Paths match exactly, including case and a trailing slash, and the query plays no part in the
    // match. An unknown path gives 404 whatever the method; 405 is for a known path with a method
    // it has no route for.
    const Case cases[] = {
        {"GET", "/page", 200, "<p>olá</p>"},
        {"GET", "/page?refresh=1", 200, "<p>olá</p>"},
        {"GET", "/api/status", 200, R"({"app":"x"})"},
        {"GET", "/", 404, nullptr},
        {"GET", "/page/", 404, nullptr},
        {"GET", "/PAGE", 404, nullptr},
        {"POST", "/missing", 404, nullptr},
        {"POST", "/page", 405, nullptr},
        {"PUT", "/api/status", 405, nullptr},
        {"DELETE", "/page", 405, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = request(port, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        }
        // Checked for every case, so error replies must state their length too.
        EXPECT_EQ(reply.headers.count("content-length"), 1u);
        if (c.status == 405) {
            // Only GET was registered for these paths. HEAD is listed because the router answers
            // it from the GET route.
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
    }
}

TEST_F(MonitorHttpServer, HeadSendsTheHeadersOfGetWithoutTheBody) {
    const auto get = request(port, "GET", "/page");
    // Sent as raw bytes: anything after the headers would show up here.
    const std::string raw = exchange(port, "HEAD /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The flag marks the reply as one to a HEAD request, whose Content-Length is not followed by a
    // body.
    const auto replies = parseReplies(raw, {true});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(replies[0].header("content-type"), "text/html; charset=utf-8");
    // The blank line that ends the headers must be the last thing sent.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST_F(MonitorHttpServer, KeepsTheConnectionForMoreRequests) {
    // All four requests go out together, so the server has to find where each one ends and answer
    // in order. Only the last asks for the connection to be closed, which is what ends the
    // exchange.
    const std::string raw = exchange(port,
                                     "GET /page HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto replies = parseReplies(raw, {false, true, false, false});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].body, "<p>olá</p>");
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[2].status, 404);
    EXPECT_EQ(replies[3].body, R"({"app":"x"})");
    EXPECT_EQ(replies[3].header("connection"), "close");
    // The GET and the HEAD of /page both ran the handler; the other two requests went elsewhere.
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(MonitorHttpServer, GivesTheHandlerTheWholeRequest) {
    // The body {"k":1} is 7 bytes long, as its Content-Length says.
    const auto replies = parseReplies(exchange(port,
                                               "POST /echo?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-A: valor\r\n"
                                               "Content-Length: 7\r\nConnection: close\r\n\r\n{\"k\":1}"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 201);
    // The path arrives without the query, and the query without its question mark. The handler
    // asks for "x-a" although the request spells it "X-A", so header lookup ignores case.
    EXPECT_EQ(replies[0].body, "POST|/echo|a=1&b=2|valor|{\"k\":1}");
    // The handler sets neither this header nor the content type, so both are defaults added to its
    // reply.
    EXPECT_EQ(replies[0].header("cache-control"), "no-store");
    EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(MonitorHttpServer, RefusesABodyOver64KiBWithJson) {
    // 64 * 1024 + 1 is 65537, one byte over the limit. The handler would answer 201, so a 413
    // shows that it did not decide the reply.
    const std::string body(64 * 1024 + 1, 'x');
    const auto replies = parseReplies(::corvane::testing::exchange(
        port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_EQ(replies[0].header("content-type"), "application/json");
    EXPECT_NE(replies[0].body.find("\"error\""), std::string::npos) << replies[0].body;

    // Exactly 65536 bytes must still pass, so the limit itself is allowed.
    const std::string fits(64 * 1024, 'x');
    const auto accepted = parseReplies(::corvane::testing::exchange(
        port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(fits.size()) + "\r\n\r\n" + fits));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].status, 201);
}

TEST_F(MonitorHttpServer, ClosesAfterAnHttp10RequestWithoutKeepAlive) {
    // exchange() reads until the server closes; a server that kept the
    // connection would make it run into its time limit instead.
    const auto started = std::chrono::steady_clock::now();
    // The limit of 10 seconds lies above the 5 allowed below, so an exchange that only ends by
    // running out of time fails the check.
    const std::string raw = exchange(port, "GET /page HTTP/1.0\r\n\r\n", std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const auto replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "<p>olá</p>");
}

TEST_F(MonitorHttpServer, AnswersAMalformedRequestWith400AndCloses) {
    // Three words, as in a real request line, but the last is no HTTP version.
    const auto replies = parseReplies(exchange(port, "NOT A REQUEST\r\n\r\n", std::chrono::seconds(10)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
}

TEST_F(MonitorHttpServer, ListensOnTheIpv4LoopbackOnly) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // 127.0.0.2 is loopback too, but not the address the server bound.
    address.sin_addr.s_addr = htonl(0x7f000002);
    // A server bound to every address would accept this connection.
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(MonitorHttpServer, FetchLoopbackReadsAnswers) {
    const auto found = fetchLoopback(port, "/api/status", std::chrono::seconds(5));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->status, 200u);
    EXPECT_EQ(found->body, R"({"app":"x"})");
    const auto missing = fetchLoopback(port, "/nothing", std::chrono::seconds(5));
    ASSERT_TRUE(missing) << missing.error().text();
    // A 404 is still a complete answer, so the fetch succeeds and carries the status. Its error is
    // for connections that fail or stay silent, as the tests of MonitorHttpUnanswered show.
    EXPECT_EQ(missing->status, 404u);
}

TEST(MonitorHttpListen, ReportsAPortInUse) {
    // No handler is needed, as run() is never called. The first server stays in scope and so keeps
    // its port taken for the second attempt.
    auto first = Server::listen(0, nullptr);
    ASSERT_TRUE(first) << first.error().text();
    auto second = Server::listen((*first)->port(), nullptr);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(std::errc::address_in_use)) << second.error().text();
}

// A port with a listener that never answers, and a port with none.
class MonitorHttpUnanswered : public ::testing::Test {
protected:
    // Binds to port 0 and asks getsockname() which port was given. It stops short of listen(), so
    // that a test can see the refused state first and start listening itself.
    void SetUp() override {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    void TearDown() override { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST_F(MonitorHttpUnanswered, FetchLoopbackTellsRefusedFromSilent) {
    // Bound but not listening: the connection is refused.
    const auto refused = fetchLoopback(port, "/api/status", std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::connection_refused)) << refused.error().text();

    // From here the kernel completes connections on its own, though nobody calls accept(). The
    // fetch therefore connects and then waits in vain for a reply until its 200 ms are over.
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto silent = fetchLoopback(port, "/api/status", std::chrono::milliseconds(200));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is(std::errc::timed_out)) << silent.error().text();
}

}  // namespace
}  // namespace corvane::monitor::agent_http
