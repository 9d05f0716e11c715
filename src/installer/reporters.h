// What the entry point shows while and after installing.
#pragma once

#include "installer/progress.h"

namespace corvane::installer {

// Writes "[%3d%%] %s\n" per report to standard output at once.
ProgressReporter showInstallationProgress();

// Ignores every report.
ProgressReporter silentReporter();

// Tells the user that the monitor runs and where its dashboard is.
void showCompletion();

}  // namespace corvane::installer
