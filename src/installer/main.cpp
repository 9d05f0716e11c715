#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "installer/entry.h"

int main(int argc, char** argv) {
    // A closed terminal or pipe must turn our output into a no-op, not end
    // the install half-way. Programs we start get default signals back.
    ::signal(SIGPIPE, SIG_IGN);
    const int status = corvane::installer::runInstaller(argc, argv);
    // Tasks still running (an install started from the browser window) end
    // with the process, without running destructors under their feet.
    std::fflush(nullptr);
    ::_exit(status);
}
