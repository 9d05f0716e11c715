// measure RUNS WARMUP PREPARE PROGRAM [ARGS...]
// Runs PREPARE (a program, "-" for none) and then PROGRAM, WARMUP + RUNS
// times, and prints for each of the last RUNS runs one line "WALL_MS CPU_MS":
// the wall time from start to exit of PROGRAM and the user + system time it
// and the children it waited for used (what it starts detached is not
// counted). Exits non-zero as soon as PREPARE or PROGRAM fails.
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static double cpuMs(const struct rusage* r) {
    return (double)(r->ru_utime.tv_sec + r->ru_stime.tv_sec) * 1e3 +
           (double)(r->ru_utime.tv_usec + r->ru_stime.tv_usec) / 1e3;
}

// Runs argv[0] and waits; -1 on failure, else fills wall and cpu.
static int runOnce(char** argv, double* wall, double* cpu) {
    pid_t pid;
    const double started = nowMs();
    if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
        perror(argv[0]);
        return -1;
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    *wall = nowMs() - started;
    *cpu = cpuMs(&usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s failed (status 0x%x)\n", argv[0], status);
        return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: measure RUNS WARMUP PREPARE|- PROGRAM [ARGS...]\n");
        return 2;
    }
    const int runs = atoi(argv[1]), warmup = atoi(argv[2]);
    char* prepare[] = {argv[3], NULL};
    for (int i = 0; i < warmup + runs; ++i) {
        double wall, cpu;
        if (strcmp(argv[3], "-") != 0 && runOnce(prepare, &wall, &cpu) != 0) return 1;
        if (runOnce(argv + 4, &wall, &cpu) != 0) return 1;
        if (i >= warmup) printf("%.3f %.3f\n", wall, cpu);
    }
    return 0;
}
