#include "installer/legacy_cleanup.h"

namespace corvane::installer {
// Minimal until the desktop-integration work lands.
void removeLegacyLinuxInstallation() {}
}  // namespace corvane::installer
