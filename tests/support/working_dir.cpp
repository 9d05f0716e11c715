/*
 * Moves the process-wide working folder and goes back at most once, through leave() or the
 * destructor.
 */
#include "working_dir.h"

#include <unistd.h>

namespace corvane::testing {

ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return;
    saved_ = buffer;
    entered_ = ::chdir(dir.c_str()) == 0;
}

ScopedWorkingDir::~ScopedWorkingDir() { (void)leave(); }

bool ScopedWorkingDir::leave() {
    if (!entered_) return false;
    // Cleared first, so the destructor does not repeat a failed return.
    entered_ = false;
    return ::chdir(saved_.c_str()) == 0;
}

}  // namespace corvane::testing
