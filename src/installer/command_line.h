// The installer's options.
#pragma once

#include <string>
#include <vector>

namespace corvane::installer {

struct commandLineOptions {
    bool silent = false;
    bool uninstall = false;
};

// Reads the arguments after the program name. Each is trimmed, lower-cased
// and compared with the thirteen known spellings; anything else is ignored.
commandLineOptions parseCommandLine(const std::vector<std::string>& args);

// The first argument that switches a copy of the installer to deferred
// cleanup of the folder named by the second.
inline constexpr const char* kCleanupMarker = "--cleanup-installation";

}  // namespace corvane::installer
