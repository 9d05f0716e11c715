// The files the agent and the installer keep below a test's HOME (with
// XDG_CONFIG_HOME unset, as IsolatedHomeTest leaves it), and state.json
// written the way they write it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::testing {

// `home`/.config/Corvane
std::string corvaneConfigDir(const std::string& home);
// `home`/.config/Corvane/state.json
std::string stateFilePath(const std::string& home);

// Writes `content` as state.json below `home`: the folder owner-only (0700),
// the file 0600. Fails the test on I/O errors.
void writeStateFile(const std::string& home, std::string_view content);

}  // namespace corvane::testing
