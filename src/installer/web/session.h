#pragma once

#include "installer/install.h"
#include "installer/web/session_state.h"

namespace corvane::installer::web {

// Runs one interactive install in a browser app window. True when the
// window handled the run; false when it never came up (the caller then falls
// back to the dialogs).
bool runWebViewInstaller();

struct SessionOptions {
    SessionTimings timings;
    InstallFunction install = installer::install;
};

// The same with other deadlines or another install sequence (for tests).
bool runWebViewInstaller(const SessionOptions& options);

}  // namespace corvane::installer::web
