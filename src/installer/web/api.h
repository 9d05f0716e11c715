// The six routes the installer page talks to, and the install worker that the
// start route runs.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "installer/launch.h"
#include "installer/web/browser.h"
#include "common/http/router.h"
#include "installer/web/session_state.h"

namespace corvane::installer::web {

// What the routes do beyond the session state: start the installed monitor,
// open a legal page, end the session a little later. The fuzzer puts
// recording fakes here.
struct RouteEffects {
    void (*launchInstalledApp)(bool openBrowser) = installer::launchInstalledApp;
    Error (*openExternalURL)(std::string_view rawURL) = web::openExternalURL;
    void (*finishSessionLater)(std::shared_ptr<SessionState> state,
                               std::chrono::milliseconds delay) = SessionState::finishSessionLater;
};

// Registers, in this order: "GET /" (the page), "GET /api/status",
// "POST /api/start", "POST /api/finish", "POST /api/close" and
// "POST /api/open-url". Every route answers 403 without any effect when the
// request fails checkToken.
void registerInstallerRoutes(http::Router& router, const std::shared_ptr<SessionState>& state,
                             RouteEffects effects = {});

}  // namespace corvane::installer::web
