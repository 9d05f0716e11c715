#include "installer/uninstall.h"

namespace corvane::installer {
// Minimal until the uninstall work lands.
Error uninstall() { return Error::message("uninstall not available yet"); }
void cleanupInstallation(const std::string&) {}
}  // namespace corvane::installer
