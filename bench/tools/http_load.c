/* Closed-loop load on one HTTP path, for the api benchmark: CONNECTIONS
 * keep-alive connections to 127.0.0.1:PORT on one epoll set, each sending
 * the next GET as soon as the previous answer's last byte arrived. The
 * latency of a request runs from its write to that byte. Answers within the
 * first WARMUP_S seconds are not counted; it stops after SECONDS more and
 * prints
 *   requests N failed F bytes B p50_ms X p90_ms Y p99_ms Z max_ms M per_s R
 * where B is the body size of the last answer; a server too slow to answer
 * within SECONDS is waited for up to a minute for its first answer. SAVEFILE, when given, gets
 * the body of the first connection's first answer. Every request carries "Host: 127.0.0.1:8844", the
 * agent's own name.
 *
 *   http_load PORT PATH CONNECTIONS WARMUP_S SECONDS [SAVEFILE]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"

#define MAX_CONNECTIONS 256
#define HEADER_ROOM 16384

struct connection {
    int fd;
    int64_t sent_at;
    char header[HEADER_ROOM];
    size_t header_used;
    int in_body;
    long long body_left, body_size;
};

static struct connection connections[MAX_CONNECTIONS];
static char request[1024];
static size_t request_size;
static struct sockaddr_in server;
static double* latencies;
static size_t latency_count, latency_room;
static long long failed, last_body;
static FILE* save;

static void record(double ms) {
    if (latency_count == latency_room) {
        latency_room = latency_room ? latency_room * 2 : 4096;
        latencies = realloc(latencies, latency_room * sizeof *latencies);
        if (latencies == NULL) {
            perror("http_load");
            exit(1);
        }
    }
    latencies[latency_count++] = ms;
}

static int send_request(struct connection* c) {
    c->header_used = 0;
    c->in_body = 0;
    c->sent_at = now_ns();
    return write(c->fd, request, request_size) == (ssize_t)request_size ? 0 : -1;
}

static int open_connection(int epoll, struct connection* c) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr*)&server, sizeof server) != 0) return -1;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
    return send_request(c);
}

/* The header is complete in c->header: reads status and Content-Length. */
static int parse_header(struct connection* c, size_t header_end) {
    c->header[header_end] = '\0';
    int status = 0;
    if (sscanf(c->header, "HTTP/1.%*d %d", &status) != 1 || status != 200) return -1;
    const char* length = strcasestr(c->header, "\r\ncontent-length:");
    if (length == NULL) return -1;
    c->body_size = c->body_left = atoll(length + 17);
    c->in_body = 1;
    return 0;
}

/* Reads what arrived; 1 when the answer is complete, -1 on failure. */
static int on_readable(struct connection* c) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) return -1;
        const char* body = buffer;
        size_t body_bytes = (size_t)n;
        if (!c->in_body) {
            const size_t take = (size_t)n < HEADER_ROOM - 1 - c->header_used ? (size_t)n : HEADER_ROOM - 1 - c->header_used;
            memcpy(c->header + c->header_used, buffer, take);
            const size_t before = c->header_used;
            c->header_used += take;
            const char* end = memmem(c->header, c->header_used, "\r\n\r\n", 4);
            if (end == NULL) {
                if (c->header_used == HEADER_ROOM - 1) return -1;
                continue;
            }
            const size_t header_end = (size_t)(end - c->header) + 4;
            if (parse_header(c, header_end) != 0) return -1;
            body = buffer + (header_end - before);
            body_bytes = (size_t)n - (header_end - before);
        }
        if (save != NULL && c == &connections[0]) fwrite(body, 1, body_bytes, save);
        c->body_left -= (long long)body_bytes;
        if (c->body_left <= 0) return c->body_left == 0 ? 1 : -1;
    }
}

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: http_load PORT PATH CONNECTIONS WARMUP_S SECONDS [SAVEFILE]\n");
        return 2;
    }
    const int port = atoi(argv[1]), count = atoi(argv[3]);
    const int64_t warmup = (int64_t)(atof(argv[4]) * 1e9), duration = (int64_t)(atof(argv[5]) * 1e9);
    request_size = (size_t)snprintf(request, sizeof request,
                                    "GET %s HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nAccept: application/json\r\n\r\n",
                                    argv[2]);
    if (port < 1 || port > 65535 || count < 1 || count > MAX_CONNECTIONS || duration <= 0 ||
        request_size >= sizeof request) {
        fprintf(stderr, "http_load: a port, a path, 1 to %d connections and durations\n", MAX_CONNECTIONS);
        return 2;
    }
    if (argc == 7 && (save = fopen(argv[6], "w")) == NULL) {
        perror(argv[6]);
        return 1;
    }
    server = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        if (open_connection(epoll, &connections[i]) != 0) {
            perror("http_load: connect");
            return 1;
        }
    }
    const int64_t started = now_ns();
    const int64_t measured_from = started + warmup;
    struct epoll_event events[MAX_CONNECTIONS];
    for (;;) {
        const int64_t now = now_ns();
        // A server slower than the window still gets to give one answer (up to a minute).
        if (now >= measured_from + duration && (latency_count > 0 || now >= measured_from + 60000000000LL)) break;
        const int n = epoll_wait(epoll, events, MAX_CONNECTIONS, 100);
        for (int i = 0; i < n; ++i) {
            struct connection* c = events[i].data.ptr;
            const int outcome = on_readable(c);
            if (outcome == 0) continue;
            const int64_t done = now_ns();
            if (save != NULL && c == &connections[0]) {
                fclose(save);
                save = NULL;
            }
            if (outcome > 0) {
                last_body = c->body_size;
                if (c->sent_at >= measured_from) record((double)(done - c->sent_at) / 1e6);
                if (send_request(c) == 0) continue;
            }
            /* A failed or closed connection is replaced. */
            if (done >= measured_from) ++failed;
            epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
            close(c->fd);
            if (open_connection(epoll, c) != 0) {
                perror("http_load: connect");
                return 1;
            }
        }
    }
    if (latency_count == 0) {
        fprintf(stderr, "http_load: no answer in the window\n");
        return 1;
    }
    qsort(latencies, latency_count, sizeof *latencies, compare_doubles);
    const double seconds = (double)duration / 1e9;
    printf("requests %zu failed %lld bytes %lld p50_ms %.2f p90_ms %.2f p99_ms %.2f max_ms %.2f per_s %.1f\n",
           latency_count, failed, last_body, latencies[latency_count / 2],
           latencies[(size_t)((double)(latency_count - 1) * 0.90)],
           latencies[(size_t)((double)(latency_count - 1) * 0.99)], latencies[latency_count - 1],
           (double)latency_count / seconds);
    return 0;
}
