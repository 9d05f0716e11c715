// termtime PID
// Sends SIGTERM to PID and prints in milliseconds how long the process takes
// to be gone (ended and reaped; the benchmark namespace's first process reaps
// at once). Gives up after 5 s.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: termtime PID\n");
        return 2;
    }
    const pid_t pid = (pid_t)atoi(argv[1]);
    if (pid <= 1) {
        fprintf(stderr, "termtime: no such process: '%s'\n", argv[1]);
        return 2;
    }
    const double started = nowMs();
    if (kill(pid, SIGTERM) != 0) {
        perror("kill");
        return 1;
    }
    const struct timespec step = {0, 50000};
    while (kill(pid, 0) == 0 || errno != ESRCH) {
        if (nowMs() - started > 5000) {
            fprintf(stderr, "termtime: %d still there after 5 s\n", (int)pid);
            return 1;
        }
        nanosleep(&step, NULL);
    }
    printf("%.2f\n", nowMs() - started);
    return 0;
}
