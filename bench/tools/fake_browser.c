// A stand-in for a Chromium-family browser, installed on the benchmark's PATH
// under a browser's name. It takes the installer's --app=http://127.0.0.1:PORT/?token=TOKEN
// argument and, depending on FAKE_BROWSER_MODE:
//   page  (default) fetch the page at once, write the CLOCK_MONOTONIC times
//         (ns) of its own start and of the complete answer to
//         $FAKE_BROWSER_STAMP, post /api/close, exit;
//   hold  fetch the page, write "PORT TOKEN" to $FAKE_BROWSER_OUT, wait for
//         SIGTERM, post /api/close, exit;
//   stamp write the CLOCK_MONOTONIC time to $FAKE_BROWSER_STAMP at once (the
//         cost of starting a process, the baseline of time to page).
// Compiled and static, so that its own start-up is a fraction of a millisecond.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void writeFileAtomically(const char* path, const char* text) {
    if (path == NULL || *path == '\0') return;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
    rename(tmp, path);
}

static void writeStamp(long long started, long long ns) {
    char text[64];
    snprintf(text, sizeof text, "%lld %lld\n", started, ns);
    writeFileAtomically(getenv("FAKE_BROWSER_STAMP"), text);
}

static int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads the whole answer (headers and Content-Length
// bytes of body). Returns the status code, or -1.
static int exchange(int port, const char* request) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    size_t len = strlen(request), sent = 0;
    while (sent < len) {
        ssize_t n = write(fd, request + sent, len - sent);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        sent += (size_t)n;
    }
    static char buf[1 << 20];
    size_t have = 0;
    long bodyStart = -1, contentLength = 0;
    for (;;) {
        if (have == sizeof buf) break;
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n <= 0) break;
        have += (size_t)n;
        if (bodyStart < 0) {
            char* end = memmem(buf, have, "\r\n\r\n", 4);
            if (end == NULL) continue;
            bodyStart = end + 4 - buf;
            char* cl = memmem(buf, (size_t)bodyStart, "Content-Length:", 15);
            if (cl == NULL) cl = memmem(buf, (size_t)bodyStart, "content-length:", 15);
            if (cl != NULL) contentLength = strtol(cl + 15, NULL, 10);
        }
        if (bodyStart >= 0 && (long)have >= bodyStart + contentLength) break;
    }
    close(fd);
    int status = -1;
    if (have > 12) sscanf(buf, "HTTP/1.%*d %d", &status);
    return status;
}

int main(int argc, char** argv) {
    const long long started = nowNs();
    const char* mode = getenv("FAKE_BROWSER_MODE");
    if (mode == NULL) mode = "page";
    if (strcmp(mode, "stamp") == 0) {
        writeStamp(started, started);
        return 0;
    }
    int port = 0;
    char token[128] = "";
    for (int i = 1; i < argc; ++i) {
        if (sscanf(argv[i], "--app=http://127.0.0.1:%d/?token=%127s", &port, token) == 2) break;
    }
    if (port == 0) return 2;

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);

    char request[512];
    snprintf(request, sizeof request,
             "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", token, port);
    int status = exchange(port, request);
    long long answered = nowNs();
    if (status != 200) return 3;

    if (strcmp(mode, "hold") == 0) {
        char line[256];
        snprintf(line, sizeof line, "%d %s\n", port, token);
        writeFileAtomically(getenv("FAKE_BROWSER_OUT"), line);
        int sig = 0;
        sigwait(&term, &sig);
    } else {
        writeStamp(started, answered);
    }
    snprintf(request, sizeof request,
             "POST /api/close HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Corvane-Installer-Token: %s\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n",
             port, token);
    exchange(port, request);
    return 0;
}
