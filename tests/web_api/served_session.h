// The installer's routes for one session, served over loopback as the
// session serves them, for tests that play the page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "installer/web/api.h"
#include "common/http/http_server.h"
#include "common/http/router.h"
#include "installer/web/session_state.h"
#include "loopback_client.h"

namespace corvane::testing {

class ServedSession {
public:
    explicit ServedSession(installer::web::InstallFunction install, installer::web::SessionTimings timings = {});
    ~ServedSession();

    std::uint16_t port() const { return listener_->port(); }
    const std::string& token() const { return state_->token; }
    installer::web::SessionState& state() { return *state_; }

    // Requests that carry the right token in the header.
    HttpReply get(const std::string& target) const;
    HttpReply post(const std::string& target, const std::string& body = "") const;

    // Puts the heartbeat far into the past, so that any refresh shows.
    void ageHeartbeat();
    bool heartbeatMoved() const;
    bool clientSeen() const;

private:
    std::shared_ptr<installer::web::SessionState> state_;
    std::unique_ptr<corvane::http::Listener> listener_;
    std::unique_ptr<corvane::http::Server> server_;
};

}  // namespace corvane::testing
