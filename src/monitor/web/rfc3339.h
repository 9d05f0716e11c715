// Times in the agent's JSON: RFC 3339 in UTC, whole seconds.
#pragma once

#include <chrono>
#include <string>

namespace corvane::monitor::web {

// "2024-01-15T10:30:00Z" (fractions of a second dropped).
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace corvane::monitor::web
