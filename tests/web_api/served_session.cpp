/*
 * Runs one installer session's routes on a real loopback server. The constructor makes the session
 * state, opens a listener, registers the routes against that state and starts the server. The
 * request helpers then go through a socket, while the heartbeat helpers touch the same state
 * directly, under its mutex.
 */
#include "served_session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "installer/web/token.h"

namespace corvane::testing {

using namespace installer::web;

namespace {
const Clock::time_point kAged{};  // the clock's epoch: older than any real heartbeat
}

ServedSession::ServedSession(InstallFunction install, SessionTimings timings) {
    auto token = randomInstallerToken();
    EXPECT_TRUE(token.has_value());
    // EXPECT_TRUE records a failure but does not leave the constructor, so value_or supplies a
    // string of the usual 32 characters to go on with.
    state_ = std::make_shared<SessionState>(token.value_or(std::string(32, '0')), timings, std::move(install));
    auto listener = http::Listener::openLoopback();
    EXPECT_TRUE(listener.has_value()) << listener.error().text();
    listener_ = std::make_unique<http::Listener>(std::move(*listener));
    http::Router router;
    registerInstallerRoutes(router, state_);
    auto server = http::Server::start(
        *listener_, [router = std::move(router)](const http::Request& req, http::Response& res) { router.serve(req, res); },
        http::ServerOptions{.readHeaderTimeout = timings.readHeader});
    EXPECT_TRUE(server.has_value());
    // server_ stays null when the start failed; the destructor checks for that.
    if (server) server_ = std::move(*server);
}

ServedSession::~ServedSession() {
    if (server_) (void)server_->shutdown(state_->timings.shutdownGrace);
}

HttpReply ServedSession::get(const std::string& target) const {
    return request(port(), "GET", target, {"X-Corvane-Installer-Token: " + token()});
}

HttpReply ServedSession::post(const std::string& target, const std::string& body) const {
    return request(port(), "POST", target,
                   {"X-Corvane-Installer-Token: " + token(), "Content-Type: application/json"}, body);
}

void ServedSession::ageHeartbeat() {
    std::unique_lock lock(state_->mu);
    state_->lastHeartbeat = kAged;
}

bool ServedSession::heartbeatMoved() const {
    std::shared_lock lock(state_->mu);
    // Any value other than the exact marker counts as a refresh, so ageHeartbeat() must come
    // first.
    return state_->lastHeartbeat != kAged;
}

bool ServedSession::clientSeen() const {
    std::shared_lock lock(state_->mu);
    return state_->clientSeen;
}

}  // namespace corvane::testing
