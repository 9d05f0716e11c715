// timeto STAMPFILE PROGRAM [ARGS...]
// Starts PROGRAM, waits for it, and prints in microseconds how long after
// the start the times written to STAMPFILE (CLOCK_MONOTONIC ns, by the fake
// browser: its own start and its page answer) lie, on one line. Exits
// non-zero when the program failed or wrote no stamp.
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: timeto STAMPFILE PROGRAM [ARGS...]\n");
        return 2;
    }
    unlink(argv[1]);
    pid_t pid;
    const long long started = nowNs();
    if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) {
        perror("posix_spawn");
        return 2;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "timeto: %s failed (status %d)\n", argv[2], status);
        return 1;
    }
    FILE* f = fopen(argv[1], "r");
    long long browser = 0, answer = 0;
    if (f == NULL || fscanf(f, "%lld %lld", &browser, &answer) != 2) {
        fprintf(stderr, "timeto: no stamp in %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    printf("%.1f %.1f\n", (double)(browser - started) / 1000.0, (double)(answer - started) / 1000.0);
    return 0;
}
