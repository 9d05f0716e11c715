#include "installer/web/session.h"

namespace corvane::installer::web {
// Minimal until the browser-window work lands.
bool runWebViewInstaller() { return false; }
}  // namespace corvane::installer::web
