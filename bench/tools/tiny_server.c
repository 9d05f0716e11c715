// tiny_server PORTFILE
// The least an HTTP server can do for wrk: one thread, epoll, keep-alive,
// the same fixed 200 answer (a status-sized JSON body) to every request. The
// status benchmark's baseline: what this machine allows at the moment. It
// listens on 127.0.0.1, a port of the system's choosing, written to PORTFILE.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Descriptors index the two tables below directly, so the accept loop must turn away numbers from
// 4096 up.
#define MAX_FDS 4096
// Bytes received but not yet answered, per descriptor, since a request's header may arrive over
// several reads.
static char pending[MAX_FDS][2048];
static size_t used[MAX_FDS];

// Content-Length counts bytes, not characters: ç and ã take two each, the ellipsis three, and the
// final newline is included. Change it along with the body, or keep-alive clients lose track of
// where an answer ends.
static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 86\r\n\r\n"
    "{\"installing\":false,\"done\":false,\"percent\":0,\"detail\":\"Preparando a instala\xc3\xa7\xc3\xa3o\xe2\x80\xa6\"}\n";

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 from the initializer, so bind picks a free one and getsockname reads it
    // back into addr.
    if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, SOMAXCONN) != 0 ||
        getsockname(lfd, (struct sockaddr*)&addr, &len) != 0) {
        perror("listen");
        return 1;
    }
    // Written only after listen, so a client that reads the port can already connect and wait in
    // the backlog.
    FILE* f = fopen(argv[1], "w");
    if (f == NULL) return 1;
    fprintf(f, "%d\n", ntohs(addr.sin_port));
    fclose(f);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c;
                // The listener is non-blocking, so this takes every waiting connection and ends
                // once accept4 has none left.
                while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    if (c >= MAX_FDS) {
                        close(c);
                        continue;
                    }
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // The system reuses descriptor numbers, so a count left by an earlier
                    // connection must be cleared.
                    used[c] = 0;
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            // One read per event is enough: epoll is level-triggered here and reports the
            // descriptor again while bytes remain.
            ssize_t r = read(fd, pending[fd] + used[fd], sizeof pending[fd] - used[fd]);
            if (r <= 0) {
                close(fd);
                continue;
            }
            used[fd] += (size_t)r;
            char* end;
            // Answers pipelined requests in turn: with two of 40 bytes in one read, used goes 80,
            // 40, 0. Only the blank line is looked for, so a request body would count as the start
            // of the next request.
            while ((end = memmem(pending[fd], used[fd], "\r\n\r\n", 4)) != NULL) {
                size_t consumed = (size_t)(end + 4 - pending[fd]);
                if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) break;
                memmove(pending[fd], pending[fd] + consumed, used[fd] - consumed);
                used[fd] -= consumed;
            }
            // With no room left the next read would ask for 0 bytes and its 0 would look like a
            // close, so a full buffer ends the connection here.
            if (used[fd] == sizeof pending[fd]) {
                close(fd);
            }
        }
    }
}
