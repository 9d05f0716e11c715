// Removing an installation, and the deferred removal of its folder.
#pragma once

#include <string>

#include "common/error.h"

namespace corvane::installer {

// Removes the installation but the user's data; the installation folder is
// deleted by a detached cleanup copy of this program.
Error uninstall();

// The cleanup copy's work: delete `directory`, retrying, then itself.
void cleanupInstallation(const std::string& directory);

}  // namespace corvane::installer
