/*
 * Swaps descriptors 0 and 1 around one callback and puts them back afterwards. onTerminal saves
 * the given bytes to a file, then leaves the swap to onTerminalWithInput, which captures output in
 * another file and reads it back.
 */
#include "terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "test_env.h"

namespace corvane::testing {

TerminalRun onTerminalWithInput(const std::string& dir, int inputFd, const std::function<void()>& body) {
    TerminalRun run;
    const std::string outPath = dir + "/terminal-output";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ADD_FAILURE() << "cannot create " << outPath;
        return run;
    }
    // Text still buffered from before must leave now, or it could end up in the capture.
    std::fflush(stdout);
    const int savedIn = ::dup(0);
    const int savedOut = ::dup(1);
    ::dup2(inputFd, 0);
    ::dup2(out, 1);
    body();
    // A file's offset tells how much was read, which a pipe could not; it must be taken before
    // descriptor 0 is restored.
    run.consumed = ::lseek(0, 0, SEEK_CUR);
    // Restore before any assertion, whose report goes to standard output.
    ::dup2(savedIn, 0);
    ::dup2(savedOut, 1);
    ::close(savedIn);
    ::close(savedOut);
    ::close(out);
    run.output = readFile(outPath);
    return run;
}

TerminalRun onTerminal(const std::string& dir, std::string_view input, const std::function<void()>& body) {
    const std::string inPath = dir + "/terminal-input";
    writeFile(inPath, input, 0600);
    const int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ADD_FAILURE() << "cannot open " << inPath;
        return {};
    }
    TerminalRun run = onTerminalWithInput(dir, in, body);
    ::close(in);
    return run;
}

}  // namespace corvane::testing
