// The agent's routes beyond the device list: the embedded page, history,
// settings, the alert log, the scan and /metrics; and the guard every
// request passes before any route sees it.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/http/http.h"
#include "common/http/http_server.h"
#include "common/http/router.h"
#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "monitor/poll/poll_stats.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::web {

class ScanApi;

// What the routes read, handed to them by the agent's wiring.
struct AgentRoutes {
    const fleet::Fleet* fleet = nullptr;             // devices, alerts and the rules' settings
    const history::Recorder* history = nullptr;     // the history's reads and why it is not kept
    const poll::PollStats* pollStats = nullptr;     // for /metrics
    ScanApi* scan = nullptr;  // may be null: no scan routes
    // Saves changed settings to state.json (and applies them); fails with
    // the file's error.
    std::function<Error(const rules::Settings&)> saveSettings;
};

// GET / and the page's files; GET /api/devices/{id}/history, /api/history,
// /api/alerts, /api/alert-kinds, /metrics; GET and PUT /api/settings; /api/scan and
// /api/scan/networks.
void addAgentRoutes(http::Router& router, const AgentRoutes& routes);

// `inner`, with GET /api/devices/{id}/history answered from the history;
// 404 for a device `fleet` does not list (like GET /api/devices/{id}); with
// no fleet given, any well-formed id is answered.
http::Handler withDeviceHistory(http::Handler inner, const history::Recorder* history,
                                const fleet::Fleet* fleet = nullptr);

// The local server's lock: only Host 127.0.0.1:8844 or localhost:8844
// (403 otherwise, without the API's answer), a change (POST, PUT, DELETE,
// PATCH) only with the dashboard's own Origin (403) and, with a body, only
// as application/json (415) holding JSON that is whole and valid (400);
// security headers on every answer.
http::Handler guard(http::Handler inner, std::string port = "8844");

// The guard's Host / Origin / Content-Type refusals, decided on a request's
// head for the server's head check: a refused request is answered and closed
// before any of its body is read. An absolute-form target's host must be an
// allowed Host too.
http::HeadCheck guardHead(std::string port = "8844");

}  // namespace corvane::monitor::web
