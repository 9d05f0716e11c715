#include "installer/state_file.h"

namespace corvane::installer {
// Minimal until the state-file work lands.
Error saveStartupPreference(bool) { return {}; }
}  // namespace corvane::installer
