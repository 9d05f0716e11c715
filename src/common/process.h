// Starting other programs: always from an argument vector (never a shell),
// with the caller's environment and working folder, standard streams on the
// null device, and none of our other descriptors.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::process {

struct Command {
    std::string path;               // executed as given, not searched for
    std::vector<std::string> args;  // arguments after the program name
    // Leader of a new session and process group: detached from our terminal
    // and process group, so it outlives us untouched by signals sent to them.
    bool newSession = false;
};

struct ExitStatus {
    bool exited = false;  // ended through exit(); false for a signal
    int code = 0;         // exit code, or the signal number
    bool success() const noexcept { return exited && code == 0; }
};

// Starts the program and returns its process id without waiting.
Expected<pid_t> start(const Command& command);

// Waits for a started program to end.
Expected<ExitStatus> wait(pid_t pid);

// Starts the program and waits for it, without a time limit.
Expected<ExitStatus> run(const Command& command);

}  // namespace corvane::process
