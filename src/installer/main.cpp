#include <unistd.h>

#include <cstdio>

#include "installer/entry.h"

int main(int argc, char** argv) {
    const int status = corvane::installer::runInstaller(argc, argv);
    // Tasks still running (an install started from the browser window) end
    // with the process, without running destructors under their feet.
    std::fflush(nullptr);
    ::_exit(status);
}
