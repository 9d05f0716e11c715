// Stand-in for a running monitor: termination_helper MODE [COMM]
//   MODE "default"     SIGTERM ends it at once
//   MODE "linger"      on SIGTERM it exits with status 0 after 200 ms
//   MODE "ignore-term" SIGTERM is ignored
// COMM, when given, replaces the process's command name. Once set up it
// writes one byte to standard output and waits for a signal.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t terminated = 0;

void onTerm(int) { terminated = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (std::strcmp(mode, "ignore-term") == 0) {
        ::signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(mode, "linger") == 0) {
        struct sigaction action {};
        action.sa_handler = onTerm;
        ::sigaction(SIGTERM, &action, nullptr);
    } else if (std::strcmp(mode, "default") != 0) {
        return 2;
    }
    if (argc > 2) ::prctl(PR_SET_NAME, argv[2], 0, 0, 0);
    if (::write(STDOUT_FILENO, "r", 1) != 1) return 3;
    while (terminated == 0) ::pause();
    const timespec linger{0, 200'000'000};
    ::nanosleep(&linger, nullptr);
    return 0;
}
