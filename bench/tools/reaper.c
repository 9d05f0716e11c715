// reaper PROGRAM [ARGS...]
// Runs PROGRAM as a child subreaper, the way a desktop session manager does:
// processes orphaned below it (the agent an installer starts detached) are
// reaped the moment they end. This machine's init reaps orphans only every
// few seconds, and a killed agent left as a zombie still carries its name.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Kills what is left below us once the benchmark has ended: only processes
// whose parent we are, that is ones the benchmark started.
static void killOwnChildren(void) {
    DIR* dir = opendir("/proc");
    if (dir == NULL) return;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        char path[300], line[256];
        snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        while (fgets(line, sizeof line, f) != NULL) {
            if (strncmp(line, "PPid:", 5) == 0) {
                if (atoi(line + 5) == getpid()) kill(atoi(entry->d_name), SIGKILL);
                break;
            }
        }
        fclose(f);
    }
    closedir(dir);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: reaper PROGRAM [ARGS...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("prctl");
        return 2;
    }
    pid_t main;
    if (posix_spawnp(&main, argv[1], NULL, NULL, argv + 1, environ) != 0) {
        perror("posix_spawn");
        return 2;
    }
    int result = 1;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no children left
        }
        if (pid == main) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            killOwnChildren();
        }
    }
    return result;
}
