#pragma once

namespace corvane::installer::web {

// Runs one interactive install in a browser app window. True when the
// window handled the run; false when it never came up (the caller then falls
// back to the dialogs).
bool runWebViewInstaller();

}  // namespace corvane::installer::web
