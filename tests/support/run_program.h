// Running a real binary from a test, with a given environment, standard
// input and time limit, capturing its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::testing {

struct RunResult {
    int exitCode = -1;     // -1 when killed by a signal or timed out
    int signal = 0;        // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" entries; the whole environment
    std::string input;             // written to standard input, then closed
    bool closeInput = true;        // false: standard input is /dev/null instead
    std::chrono::milliseconds timeout{30000};
};

// Runs `path` with `args` (after the program name) and waits for it.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options);

// `env` plus the sanitizer settings (ASAN_OPTIONS...) of the test's own
// environment that `env` does not set: a sanitized program started with an
// explicit environment must still write its reports where the run collects
// them and end the way the run expects.
std::vector<std::string> withSanitizerOptions(std::vector<std::string> env);

// "NAME=value" entries for HOME, TMPDIR and PATH of an isolated test.
std::vector<std::string> isolatedEnv(const std::string& home, const std::string& tmp,
                                     const std::string& path);

// Processes whose command line starts with `exe` (/proc scan); for tests
// that must find and stop what the installer started.
std::vector<pid_t> findProcesses(const std::string& exe);
std::vector<std::string> processArgs(pid_t pid);  // argv, program name included
void killAndReap(pid_t pid);

}  // namespace corvane::testing
