// The agent's run: take the dashboard port (or hand over to the copy that
// already holds it), open the browser, serve until told to stop.
#pragma once

#include <cstdint>
#include <string_view>

#include "monitor/options.h"

namespace corvane::monitor {

inline constexpr std::uint16_t kDashboardPort = 8844;
inline constexpr std::string_view kDashboardURL = "http://127.0.0.1:8844";

// True when `body` is the status JSON of a Corvane agent.
bool isAgentStatus(std::string_view body);

// Runs the agent and returns the process's exit status: 0 after a stop
// signal or when a running copy already serves the dashboard, 1 when the port
// is taken by another program or the server fails (with one line on
// standard error).
int runAgent(const Options& options);

}  // namespace corvane::monitor
