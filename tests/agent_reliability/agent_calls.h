// Talking to the real agent from a test: its JSON API on port 8844 as the
// dashboard calls it, and what /proc says of its memory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::testing {

struct ApiReply {
    int status = 0;  // 0: no answer (connection refused or cut)
    nlohmann::json body;
};

// One request on a connection of its own, with the dashboard's Host, and
// its Origin on changes; `body` goes as application/json.
ApiReply callAgent(std::string_view method, const std::string& target, const std::string& body = "");

// A memory figure of /proc/<pid>/status in KiB ("VmRSS": resident now,
// "VmHWM": the most it has been resident); nothing once the process ended.
std::optional<long> memoryKiB(pid_t pid, std::string_view field);

}  // namespace corvane::testing
