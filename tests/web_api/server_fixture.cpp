/*
 * Opens a loopback listener, starts a server on it with the test's own handler, and offers a
 * handler body that echoes the request.
 */
#include "server_fixture.h"

namespace corvane::testing {

void ServerTest::serve(http::Handler handler, http::ServerOptions options) {
    auto l = http::Listener::openLoopback();
    // ASSERT_TRUE returns from serve() only, so the calling test still runs on.
    ASSERT_TRUE(l.has_value()) << l.error().text();
    listener = std::make_unique<http::Listener>(std::move(*l));
    auto s = http::Server::start(*listener, std::move(handler), std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
}

http::Response hello(const http::Request& req) {
    http::Response res;
    res.setHeader("Content-Type", "text/plain");
    res.body = "hello " + req.method + " " + req.path + " " + req.rawQuery + " [" + req.body + "]";
    return res;
}

}  // namespace corvane::testing
