// Opening the dashboard in the user's browser.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace corvane::monitor {

// Starts the first of xdg-open URL, gio open URL, sensible-browser URL and
// x-www-browser URL that is found on PATH and starts, detached in a session
// of its own and not waited for. Returns its process id (the caller reaps
// it), or an error when none started.
Expected<pid_t> openInBrowser(const std::string& url);

}  // namespace corvane::monitor
