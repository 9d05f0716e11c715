// web/: the dashboard's HTTP side. The request chain and limits (here), the
// JSON API of the devices and status (api.h), the other routes and the
// guard (agent_routes.h), the scan's routes, /metrics and the embedded
// page. It reads the fleet, the history and the poll figures handed to it
// by the agent's wiring (agent.cpp); nothing below it includes a web header.
//
// What the shared HTTP server runs for the agent: its limits, and the one
// chain every request passes (the guard, the API's error answers and every
// route). The agent and the fuzz target of its request handling build both
// from here.
#pragma once

#include "common/http/http.h"
#include "common/http/http_server.h"
#include "monitor/web/agent_routes.h"
#include "monitor/web/api.h"

namespace corvane::monitor::web {

// Header 16 KiB, body 64 KiB, 256 connections, time-outs of 10 s for a
// request's header and body (and for both together), 30 s idle or writing
// and 5 s for a write its client takes nothing of; the guard's Host /
// Origin / Content-Type refusals decided on the head; the server's own
// refusals answer {"error": "<Portuguese text>"}.
http::ServerOptions serverOptions();

// The handler of every request: guard(apiHandler(the API's routes and the
// agent's)).
http::Handler agentHandler(const ApiContext& api, const AgentRoutes& routes);

}  // namespace corvane::monitor::web
