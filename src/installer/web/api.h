// The six routes the installer page talks to, and the install worker that the
// start route runs.
#pragma once

#include <memory>

#include "installer/web/router.h"
#include "installer/web/session_state.h"

namespace corvane::installer::web {

// Registers, in this order: "GET /" (the page), "GET /api/status",
// "POST /api/start", "POST /api/finish", "POST /api/close" and
// "POST /api/open-url". Every route answers 403 without any effect when the
// request fails checkToken.
void registerInstallerRoutes(http::Router& router, const std::shared_ptr<SessionState>& state);

}  // namespace corvane::installer::web
