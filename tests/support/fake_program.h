// Fake outside programs (zenity, systemctl, gio, browsers...) for tests: small
// /bin/sh scripts that record every invocation's arguments and then do what
// the test asks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::testing {

// Writes the executable script `dir`/`name`. Each run appends its arguments
// to `dir`/`name`.log, then runs `body` (shell code; may be empty), then
// exits with `exitCode`. Scripts may only rely on shell built-ins and
// absolute paths: tests run with PATH holding just the fake folder.
void writeFakeProgram(const std::string& dir, const std::string& name, int exitCode = 0,
                      const std::string& body = "");

// The recorded invocations of a fake program, oldest first; each is the
// argument list after the program name. Empty when it never ran.
std::vector<std::vector<std::string>> readInvocations(const std::string& dir, const std::string& name);

// For programs that are started and not waited for, whose record appears a
// moment later: the invocations once there are at least `count`, or what
// there is after 10 s.
std::vector<std::vector<std::string>> waitForInvocations(const std::string& dir, const std::string& name,
                                                         std::size_t count = 1);

}  // namespace corvane::testing
