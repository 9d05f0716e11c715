// The agent's JSON API: the device list with each device's state and
// readings, its changes, and the agent's status. Every error is
// {"error": "<Portuguese text>"} with a 4xx status (500 when state.json
// cannot be written).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "common/http/http.h"
#include "common/state/state_json.h"
#include "common/http/router.h"
#include "monitor/web/status.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"

namespace corvane::monitor::web {

struct ApiContext {
    fleet::FleetControl* control = nullptr;
    const fleet::Fleet* fleet = nullptr;
    std::function<fleet::WallClock::time_point()> now = [] { return fleet::WallClock::now(); };
    // The agent's own part of /api/status; the device counts are added.
    std::function<AgentStatus()> status;
    // Why history is not being kept, for the list's "historyError"; nothing
    // while it is.
    std::function<std::optional<std::string>()> historyError;
};

// GET and POST /api/devices; GET, PUT and DELETE /api/devices/{id} (the id
// percent-encoded or not; 404 for one that names no listed device); GET
// /api/status. GET /api/devices carries the fleet's "version" and an ETag
// (the version and the text of the members beside the devices), answers
// 304 to an If-None-Match naming the current tag, and with ?since=N lists
// only the devices changed after version N, the ids "removed" since, and
// "full": true when it lists every device instead (Fleet::changesSince).
// POST /api/devices/paste adds a pasted list (paste_api.h).
void addApiRoutes(http::Router& router, const ApiContext& context);

// Serves `router`. An error answered without a JSON body (the router's own
// 404, 405...) becomes {"error": ...} under /api/ and a Portuguese text
// elsewhere. Who may ask for a change is the guard's to decide (guard.h), in
// front of every route.
http::Handler apiHandler(http::Router router);

// A value of state.json's tree as JSON; whole numbers as integers.
boost::json::value stateValueJson(const state::json::Value& value);

}  // namespace corvane::monitor::web
