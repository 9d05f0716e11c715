#include "installer/process_termination.h"

namespace corvane::installer {
// Minimal until the process-termination work lands.
void terminateProcessByName(std::string_view) {}
bool matchesProcessName(pid_t, std::string_view) { return false; }
}  // namespace corvane::installer
