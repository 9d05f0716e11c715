// Runs code with standard input read from given bytes (or from an open
// descriptor of the test's choice) and standard output captured, at the
// descriptor level: the code under test writes and reads fds 1 and 0 itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::testing {

struct TerminalRun {
    std::string output;  // everything written to fd 1
    off_t consumed = 0;  // bytes of the input read
};

// `input` is written to a file under `dir` that becomes fd 0.
TerminalRun onTerminal(const std::string& dir, std::string_view input, const std::function<void()>& body);

// Uses `inputFd` as fd 0 as it is (a folder, say, to make reads fail).
TerminalRun onTerminalWithInput(const std::string& dir, int inputFd, const std::function<void()>& body);

}  // namespace corvane::testing
