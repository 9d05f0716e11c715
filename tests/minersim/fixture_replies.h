// The replies of the profile files, serialised as the simulator sends them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "miner_sim_client.h"
#include "test_env.h"

namespace corvane::testing {

// The compact reply of profile `name` to `command`.
inline std::string fixtureReply(const std::string& name, const std::string& command) {
    return profileJson(name).at("replies").at(command).dump();
}

// For assertions on our error values: the failure shows the error's text.
inline ::testing::AssertionResult ok(const Error& error) {
    if (!error) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error.text();
}

}  // namespace corvane::testing
