// Starting the installed monitor.
#pragma once

#include "common/process.h"

namespace corvane::installer {

// Makes the program a leader of a new session and process group, so that it
// outlives the installer, its terminal and its process group.
void detachInstallerChildProcess(process::Command& cmd);

// Starts the installed monitor with "--tray" (and "--no-browser" unless
// `openBrowser`), detached and never waited for. A failed start is ignored.
void launchInstalledApp(bool openBrowser);

}  // namespace corvane::installer
