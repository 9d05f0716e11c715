// The HTTP server itself: connections, time-outs and shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/http/http_server.h"
#include "common/http/router.h"
#include "eventually.h"
#include "loopback_client.h"
#include "server_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using corvane::http::Request;
using corvane::http::Response;
using corvane::http::Router;
using corvane::http::ServerOptions;
using Clock = std::chrono::steady_clock;

// Moves on by one character after each match, so overlapping ones count too: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(ServerTest, KeepAliveConnectionAnswersHeadWithHeadersOnly) {
    serve([](const Request& req, Response& res) { res = hello(req); });
    const int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    // Three requests go out in one piece, before any answer is read. Only the last asks for a
    // close, which is what lets readToEnd return.
    ASSERT_TRUE(sendAll(fd,
                        "HEAD /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                        "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string data = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(count(data, "HTTP/1.1 200 OK\r\n"), 3u) << data;
    // The HEAD answer announces the GET body's length but sends none of it.
    EXPECT_NE(data.find("Content-Length: " + std::to_string(std::string("hello HEAD /a q=1 []").size())),
              std::string::npos);
    // The announced length is 20, the size of "hello HEAD /a q=1 []". Had those bytes been sent as
    // well, a client would take them for the start of the next answer.
    EXPECT_EQ(data.find("hello HEAD"), std::string::npos);
    EXPECT_NE(data.find("hello POST /b  [body]"), std::string::npos);
    // Answers come in the order of the requests, so the last one ends the data. The two spaces
    // stand around an empty query; compare "/a q=1 []" above.
    EXPECT_TRUE(data.ends_with("hello GET /c  []")) << data;
}

TEST_F(ServerTest, HeaderMustArriveInTimeButIdleAndBodyHaveNoLimit) {
    // Only the header time-out is set, so the second half shows that its clock does not run on
    // into the other phases of a connection.
    serve([](const Request& req, Response& res) { res = hello(req); }, ServerOptions{.readHeaderTimeout = 300ms});

    // A header that never ends: the connection is dropped after the time-out.
    {
        const int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
        const auto start = Clock::now();
        // An unfinished header gets no answer at all, not even an error status.
        EXPECT_EQ(readToEnd(fd), "");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
        ::close(fd);
    }
    // An idle kept-alive connection and a slow body are both fine.
    {
        const int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Waits for the complete text, as a shorter marker could leave its tail to be read
        // together with the next answer.
        EXPECT_NE(readUntil(fd, "hello GET /1  []").find("hello GET /1"), std::string::npos);
        // More than twice the header time-out, spent before any byte of the next request is sent.
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(sendAll(fd, "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"));
        // The header is complete by now and only the body is missing, so the header clock must
        // have stopped.
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(sendAll(fd, "abc"));
        EXPECT_TRUE(readToEnd(fd).ends_with("hello POST /2  [abc]"));
        ::close(fd);
    }
}

TEST_F(ServerTest, MalformedRequestGets400) {
    serve([](const Request& req, Response& res) { res = hello(req); });
    // The second line has no colon. The request does not ask for a close, yet sendRaw reads to the
    // end, so a server that kept the connection open would hold this up until the client's 10s
    // receive limit.
    const HttpReply reply = sendRaw(port(), "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 400);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInProgress) {
    std::atomic<bool> inHandler{false};
    serve([&](const Request& req, Response& res) {
        if (req.path == "/slow") {
            inHandler = true;
            // Keeps the request in progress while shutdown is called, yet ends well within the 2s
            // of grace.
            std::this_thread::sleep_for(400ms);
        }
        res = hello(req);
    });
    const int idle = connectLoopback(port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(sendAll(idle, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Takes the first answer off the connection, so that it is really idle and the later read can
    // expect nothing but the close.
    readUntil(idle, "[]");

    // Runs on its own thread because the call blocks until the answer comes, and shutdown has to
    // be called meanwhile.
    auto slow = std::async(std::launch::async, [&] { return request(port(), "GET", "/slow"); });
    // Without this wait the shutdown could begin before the request has arrived, and there would
    // be nothing in progress to finish.
    ASSERT_TRUE(eventually([&] { return inHandler.load(); }, 10s)) << "the request never reached its handler";
    const auto start = Clock::now();
    const Error err = server->shutdown(2s);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(err) << err.text();
    // The handler needs about 400ms, so staying under 1500ms shows that shutdown returns when the
    // work is done and does not sit out its 2s.
    EXPECT_LT(took, 1500ms);

    EXPECT_EQ(readToEnd(idle), "") << "the idle connection is closed";
    ::close(idle);
    const HttpReply reply = slow.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello GET /slow  []");
    EXPECT_FALSE(request(port(), "GET", "/late").ok) << "nothing is answered after the shutdown";
}

TEST_F(ServerTest, ShutdownAbandonsARequestAfterTheGrace) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    std::atomic<bool> inHandler{false};
    // The handler takes its own copy of the shared future, since it may still be waiting on it
    // after shutdown has given up on the request.
    serve([released, &inHandler](const Request& req, Response& res) {
        inHandler = true;
        // The cap lets the handler end by itself if the test returns early and never fulfils the
        // promise.
        released.wait_for(10s);
        res = hello(req);
    });
    auto stuck = std::async(std::launch::async, [&] { return request(port(), "GET", "/stuck"); });
    ASSERT_TRUE(eventually([&] { return inHandler.load(); }, 10s)) << "the request never reached its handler";
    const auto start = Clock::now();
    const Error err = server->shutdown(200ms);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(err.is(std::errc::timed_out)) << err.text();
    // Shutdown must use up its 200ms of grace, with 50ms of slack, but must not wait for the
    // handler, which could hold on for 10s.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
    // Releases the handler before the client's result is collected; otherwise it would stay in its
    // wait for up to 10s. Whether the client got an answer is left open.
    release->set_value();
    (void)stuck.get();
}

TEST(RouterCleanPath, CleanFormKeepsATrailingSlash) {
    // A missing leading slash is added, ".." removes the segment before it and cannot climb above
    // the root. "/a/b/../" loses b but keeps its last slash and gives "/a/", while "/a/b/.." gives
    // "/a".
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},          {"", "/"},           {"a/b", "/a/b"},       {"//", "/"},
        {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},  {"/a/b/..", "/a"},     {"/a/b/../", "/a/"},
        {"/../..", "/"},     {"/a/", "/a/"},      {"/a//", "/a/"},       {"/./", "/"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(Router::cleanPath(in), out);
    }
}

// Path parameters beside fixed and prefix patterns: which route answers,
// what it reads as its parameters, and what the router answers by itself.
TEST(RouterPathParameters, MatchesSegmentsAndRanksFixedAboveParameters) {
    Router router;
    // Each route answers its own name and the parameters it got.
    const auto answer = [](std::string name) {
        // Copies the name, because the outer parameter is gone by the time a request is served.
        return [name](const Request& req, Response& res) {
            res.status = 200;
            res.body = name;
            for (const auto& [key, value] : req.params) res.body += " " + key + "=" + value;
        };
    };
    // "/" matches any path as a prefix. So in this router an unknown path gets "page" for GET and
    // a 405 for other methods, and a 404 needs the second router below.
    router.add("GET", "/", answer("page"));
    router.add("GET", "/api/devices", answer("list"));
    router.add("GET", "/api/devices/{id}", answer("get"));
    router.add("PUT", "/api/devices/{id}", answer("edit"));
    router.add("DELETE", "/api/devices/{id}", answer("remove"));
    router.add("GET", "/api/devices/{id}/history", answer("history"));
    // Added after the {id} pattern and still preferred to it, so the rank comes from the pattern
    // and not from the order of adding.
    router.add("GET", "/api/devices/new", answer("fixed"));
    router.add("POST", "/files/{dir}/", answer("below"));
    router.add("POST", "/files/", answer("files"));

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;   // the route's answer for 200, else the router's text
        const char* allow;  // Allow for 405, Location for 307
    };
    // Segments decide the route: "a%2Fb/history" is cut into two, so history answers with id
    // "a/b", while "a%2Fhistory" is a single one and goes to get with id "a/history". HEAD is
    // served by GET routes, which is why Allow names it although no route was added for it.
    const Case cases[] = {
        {"GET", "/api/devices/127.0.5.1:4028", 200, "get id=127.0.5.1:4028", ""},
        {"PUT", "/api/devices/a", 200, "edit id=a", ""},
        {"DELETE", "/api/devices/a", 200, "remove id=a", ""},
        {"GET", "/api/devices/a/history?hours=1", 200, "history id=a", ""},
        {"HEAD", "/api/devices/a", 200, "get id=a", ""},
        {"HEAD", "/api/devices/a/history", 200, "history id=a", ""},
        // Decoded after the path is cut at its slashes: "%2F" stays in the id.
        {"GET", "/api/devices/%5B%3A%3A1%5D%3A4028", 200, "get id=[::1]:4028", ""},
        {"GET", "/api/devices/a%2Fb/history", 200, "history id=a/b", ""},
        {"GET", "/api/devices/a%2Fhistory", 200, "get id=a/history", ""},
        {"PUT", "/api/devices/%E2%9C%93", 200, "edit id=\xE2\x9C\x93", ""},
        {"DELETE", "/api/devices/", 200, "remove id=", ""},
        // A fixed segment beats a parameter, which beats a prefix's rest.
        {"GET", "/api/devices/new", 200, "fixed", ""},
        {"GET", "/api/devices", 200, "list", ""},
        // A pattern for other methods does not hide one for this method.
        {"PUT", "/api/devices/new", 200, "edit id=new", ""},
        {"POST", "/files/x/y/z", 200, "below dir=x", ""},
        {"POST", "/files/x/", 200, "below dir=x", ""},
        {"POST", "/files/x", 200, "files", ""},
        // No parametrised pattern has this many segments: only "/" matches.
        {"GET", "/api/devices/a/b", 200, "page", ""},
        {"PUT", "/api/devices/a/b", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"PUT", "/api/devices/a/b/history", 405, "Method Not Allowed\n", "GET, HEAD"},
        // 405 lists the methods of every pattern that matches the path.
        {"PATCH", "/api/devices/a", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
        {"POST", "/api/devices/a/history", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"POST", "/nothing", 405, "Method Not Allowed\n", "GET, HEAD"},
        // The router's own answers come before any parameter is read.
        {"GET", "/api/devices/a//history", 307, "", "/api/devices/a/history"},
        {"PUT", "/api/devices/a/../b?x=1", 307, "", "/api/devices/b?x=1"},
        {"GET", "/api/devices/a%zz", 400, "Bad Request\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Request req;
        req.method = c.method;
        req.target = c.target;
        const std::string_view target = c.target;
        // Without a "?" find gives npos and substr takes the whole target.
        // "/api/devices/a/../b?x=1" is split into that path, still uncleaned and undecoded, and
        // the query "x=1".
        req.path = target.substr(0, target.find('?'));
        if (target.find('?') != std::string_view::npos) req.rawQuery = target.substr(target.find('?') + 1);
        Response res;
        // Called directly, with no server between, so a HEAD case still shows the route's body
        // here.
        router.serve(req, res);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        if (c.status == 405) {
            EXPECT_EQ(res.header("Allow"), c.allow);
        } else if (c.status == 307) {
            EXPECT_EQ(res.header("Location"), c.allow);
        }
    }

    // Without any route under it, a path is 404 even with a parameter's shape.
    Router bare;
    // The pattern needs exactly two segments, the first being "a": "/b/c" differs in the first,
    // "/a" has one and "/a/c/d" has three.
    bare.add("GET", "/a/{x}", answer("a"));
    for (const char* path : {"/b/c", "/a", "/a/c/d"}) {
        SCOPED_TRACE(path);
        Request req;
        req.method = "GET";
        req.target = req.path = path;
        Response res;
        bare.serve(req, res);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, "404 page not found\n");
    }
}

}  // namespace
}  // namespace corvane::testing
