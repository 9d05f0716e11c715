// The loopback listener on a chosen or a fixed port.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/http/http_server.h"
#include "loopback_client.h"
#include "server_fixture.h"

namespace corvane::testing {
namespace {

using http::Listener;

// A port that was free a moment ago.
std::uint16_t freePort() {
    auto probe = Listener::openLoopback();
    EXPECT_TRUE(probe.has_value());
    return probe ? probe->port() : 0;
}

TEST(Listener, OpensAChosenOrAFixedPort) {
    auto chosen = Listener::openLoopback();
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    EXPECT_NE(chosen->port(), 0);
    EXPECT_EQ(chosen->address(), "127.0.0.1:" + std::to_string(chosen->port()));

    const std::uint16_t port = freePort();
    auto fixed = Listener::openLoopback(port);
    ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
    EXPECT_EQ(fixed->port(), port);
}

TEST(Listener, APortAnotherListenerHoldsIsInUse) {
    for (const bool heldFixed : {false, true}) {
        SCOPED_TRACE(heldFixed ? "held through a fixed port" : "held through a chosen port");
        auto held = heldFixed ? Listener::openLoopback(freePort()) : Listener::openLoopback();
        ASSERT_TRUE(held.has_value()) << held.error().text();
        auto again = Listener::openLoopback(held->port());
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is(std::errc::address_in_use)) << again.error().text();
        EXPECT_NE(again.error().text().find(held->address()), std::string::npos) << again.error().text();
    }
}

// An agent that restarts finds its port again, although the connections of
// its last run still linger in TIME_WAIT.
TEST(Listener, AFixedPortOpensAgainRightAfterItsServerHadConnections) {
    const std::uint16_t port = freePort();
    auto first = Listener::openLoopback(port);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    {
        auto s = http::Server::start(*first, [](const http::Request& req, http::Response& res) { res = hello(req); });
        ASSERT_TRUE(s.has_value());
        // The server ends these connections first, so its side waits in TIME_WAIT.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port, "GET", "/").status, 200);
        EXPECT_FALSE((*s)->shutdown(std::chrono::seconds(2)));
    }
    EXPECT_FALSE(first->close());
    auto second = Listener::openLoopback(port);
    ASSERT_TRUE(second.has_value()) << second.error().text();
}

}  // namespace
}  // namespace corvane::testing
