// fetchLoopback: how a second copy of a program asks the one that holds
// its port who it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "common/http/router.h"
#include "server_fixture.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoopbackFetch : public ServerTest {
protected:
    void SetUp() override {
        http::Router router;
        router.add("GET", "/api/status", [](const http::Request&, http::Response& res) {
            res.setHeader("Content-Type", "application/json");
            res.body = R"({"app":"x"})";
        });
        serve([router](const http::Request& req, http::Response& res) { router.serve(req, res); });
    }
};

TEST_F(LoopbackFetch, ReadsTheAnswerAndItsStatus) {
    const auto found = http::fetchLoopback(port(), "/api/status", seconds(5));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->status, 200u);
    EXPECT_EQ(found->body, R"({"app":"x"})");

    const auto missing = http::fetchLoopback(port(), "/nothing", seconds(5));
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(missing->status, 404u);
}

// A bound socket refuses until it listens; listening without ever answering
// runs out of time. The caller tells the two apart to decide whether to wait
// for the port or give up on it.
TEST(LoopbackFetchUnanswered, TellsRefusedFromSilent) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    const auto refused = http::fetchLoopback(port, "/api/status", seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::connection_refused)) << refused.error().text();

    ASSERT_EQ(::listen(fd, 4), 0);
    const auto silent = http::fetchLoopback(port, "/api/status", milliseconds(200));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is(std::errc::timed_out)) << silent.error().text();
    ::close(fd);
}

}  // namespace
}  // namespace corvane::testing
