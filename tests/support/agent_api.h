// Talking to the real agent from a test: its JSON API on 127.0.0.1:8844 as
// the dashboard calls it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "loopback_http.h"

namespace corvane::testing {

// Fails when something already listens on the agent's port: the tests that
// start the agent need it free.
::testing::AssertionResult agentPortFree();

// One request on a connection of its own, with the dashboard's Host, and
// its Origin on changes; `body` goes as application/json. Status 0 when
// nothing came back (connection refused or cut) within `timeout`.
HttpReply agentRequest(std::string_view method, std::string_view target, const std::string& body = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct ApiReply {
    int status = 0;  // 0: no answer (connection refused or cut)
    nlohmann::json body;  // null when the answer had no body
};

// agentRequest with the answer's body read as JSON.
ApiReply callAgent(std::string_view method, const std::string& target, const std::string& body = "");

// The JSON of GET `target` when it answers 200; null otherwise.
nlohmann::json agentJson(std::string_view target);

// GET /api/devices/<id>: the device as the dashboard sees it; null when it
// is not listed or the agent does not answer.
nlohmann::json agentDevice(const std::string& id);

}  // namespace corvane::testing
