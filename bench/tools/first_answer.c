/* first_answer EXPECT PROGRAM [ARGS...]
 * Starts PROGRAM and asks 127.0.0.1:8844 for /api/status until it answers,
 * then until an answer holds EXPECT; then stops PROGRAM (SIGTERM) and waits
 * for it. Prints "<first answer us> <answer with EXPECT us>", both counted
 * from just before the start. A refused connection is tried again after
 * 100 us, an answer without EXPECT after 1 ms; gives up after 10 s.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static void pause_us(long us) {
    const struct timespec t = {0, us * 1000};
    nanosleep(&t, NULL);
}

/* The whole answer to GET /api/status into buffer (NUL-ended); -1 when the
 * port does not answer. */
static int ask(char* buffer, size_t room) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(8844)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    static const char request[] = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nConnection: close\r\n\r\n";
    if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) {
        close(fd);
        return -1;
    }
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + used, room - 1 - used);
        if (n <= 0) break;
        used += (size_t)n;
        if (used == room - 1) break;
    }
    close(fd);
    buffer[used] = '\0';
    return used > 0 && strncmp(buffer, "HTTP/1.1 200", 12) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: first_answer EXPECT PROGRAM [ARGS...]\n");
        return 2;
    }
    static char answer[65536];
    pid_t pid;
    const long long started = now_us();
    if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) {
        perror(argv[2]);
        return 2;
    }
    long long first = 0, expected = 0;
    while (now_us() - started < 10000000LL) {
        if (ask(answer, sizeof answer) != 0) {
            if (waitpid(pid, NULL, WNOHANG) == pid) {
                fprintf(stderr, "first_answer: %s ended before answering\n", argv[2]);
                return 1;
            }
            pause_us(100);
            continue;
        }
        if (first == 0) first = now_us();
        if (strstr(answer, argv[1]) != NULL) {
            expected = now_us();
            break;
        }
        pause_us(1000);
    }
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (expected == 0) {
        fprintf(stderr, "first_answer: no answer holding %s within 10 s (last: %s)\n", argv[1], answer);
        return 1;
    }
    printf("%lld %lld\n", first - started, expected - started);
    return 0;
}
