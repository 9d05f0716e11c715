// Tests may start the agent (directly, or through an installer) only with a
// device list that keeps it on this machine: the agent polls what state.json
// lists, and an address of another network would be real traffic.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::testing {

// Whether the state.json that a program started with the environment `env`
// ("NAME=value" entries) would read lists only loopback addresses: every IP
// literal anywhere in its "devices" member is in 127.0.0.0/8 or ::1, and
// every "host" that is a name is "localhost". A file the agent could not
// read (missing, not a regular file, not JSON) passes: its list is empty.
::testing::AssertionResult devicesStayOnLoopback(const std::vector<std::string>& env);

// The same check for the program at `path`, made only for our own programs
// (whose names start with "corvane-"): what any other program reads is not
// a device list.
::testing::AssertionResult mayStart(const std::string& path, const std::vector<std::string>& env);

}  // namespace corvane::testing
