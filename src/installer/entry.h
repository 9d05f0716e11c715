#pragma once

namespace corvane::installer {

// Picks the run mode from the argument vector, runs it and gives the exit
// status: 0, or installerFailure.
int runInstaller(int argc, char** argv);

inline constexpr int installerFailure = 1;

}  // namespace corvane::installer
