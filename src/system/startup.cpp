#include "system/startup.h"

namespace corvane::system {
// Minimal until the start-up work lands.
Error EnsureStartWithSystem(bool, std::string_view) { return {}; }
Error ensureStartWithSystemInDir(std::string_view, bool, std::string_view) { return {}; }
}  // namespace corvane::system
