// Removing an installation, and the deferred removal of its folder.
#pragma once

#include <string>

#include "common/error.h"

namespace corvane::installer {

// Removes the installation but the user's data; the installation folder is
// deleted by a detached cleanup copy of this program, or here when no copy
// can be written or started. Returns success in both cases: a failed start
// of the copy is followed by that direct deletion, not reported.
Error uninstall();

// The cleanup copy's work: delete `directory`, retrying for about four
// seconds, then delete this copy and its folder (when left empty).
void cleanupInstallation(const std::string& directory);

}  // namespace corvane::installer
