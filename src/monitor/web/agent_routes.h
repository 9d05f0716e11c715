// The agent's routes beyond the device list: the embedded page, history,
// settings, the alert log, the scan and /metrics.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/http/router.h"
#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "monitor/poll/poll_stats.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::web {

class ScanApi;
class NotifyApi;

// What the routes read, handed to them by the agent's wiring.
struct AgentRoutes {
    const fleet::Fleet* fleet = nullptr;             // devices, alerts and the rules' settings
    const history::Recorder* history = nullptr;     // the history's reads and why it is not kept
    const poll::PollStats* pollStats = nullptr;     // for /metrics
    ScanApi* scan = nullptr;  // may be null: no scan routes
    // Phone notifications; may be null: no "notify" setting, no
    // POST /api/notify/test, no deliveries in the alert log.
    NotifyApi* notify = nullptr;
    // Saves changed settings to state.json (and applies them); fails with
    // the file's error.
    std::function<Error(const rules::Settings&)> saveSettings;
};

// GET / and the page's files; GET /api/devices/{id}/history (404 for a
// device the fleet does not list, as for GET /api/devices/{id}),
// /api/history, /api/alerts, /api/alert-kinds, /api/energy, /metrics; GET and PUT
// /api/settings; /api/scan and /api/scan/networks; the CSV exports under
// /api/export/ (export_csv.h); POST /api/notify/test.
void addAgentRoutes(http::Router& router, const AgentRoutes& routes);

}  // namespace corvane::monitor::web
