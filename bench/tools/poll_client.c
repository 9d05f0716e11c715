/* The least a poller can do, as the poll benchmark's baseline: every
 * address of ADDRFILE polled once every INTERVAL_MS, the devices spread
 * evenly over the interval, at most MAX_IN_FLIGHT exchanges at once on one
 * epoll set. An exchange is what the agent does with an identified miner:
 * a non-blocking connect, {"command":"COMMAND"}, the reply read to its NUL
 * or to the close (its bytes looked at for nothing else), close. Runs for
 * SECONDS, then prints "exchanges E failed F cpu_ms C". Loopback addresses
 * only.
 *
 *   poll_client ADDRFILE PORT INTERVAL_MS SECONDS COMMAND MAX_IN_FLIGHT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"

struct exchange {
    int device; /* -1: slot free */
    int sent;
};

static struct sockaddr_in* addresses;
static struct exchange* exchanges; /* by descriptor */
static char request[512];
static size_t request_size;
static long long done_count, failed_count;
static int in_flight;

static void end(int epoll, int fd, int ok) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    exchanges[fd].device = -1;
    --in_flight;
    if (ok) ++done_count;
    else ++failed_count;
}

static void start(int epoll, int device) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++failed_count;
        return;
    }
    ++in_flight;
    exchanges[fd] = (struct exchange){.device = device};
    if (connect(fd, (struct sockaddr*)&addresses[device], sizeof addresses[device]) != 0 && errno != EINPROGRESS) {
        exchanges[fd].device = -1;
        close(fd);
        --in_flight;
        ++failed_count;
        return;
    }
    struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

static void on_ready(int epoll, int fd, uint32_t events) {
    struct exchange* x = &exchanges[fd];
    if (!x->sent) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (events & EPOLLERR) || write(fd, request, request_size) != (ssize_t)request_size) {
            return end(epoll, fd, 0);
        }
        x->sent = 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
        return;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) return end(epoll, fd, 0);
        if (n == 0 || memchr(buffer, '\0', (size_t)n) != NULL) return end(epoll, fd, 1);
    }
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: poll_client ADDRFILE PORT INTERVAL_MS SECONDS COMMAND MAX_IN_FLIGHT\n");
        return 2;
    }
    const int port = atoi(argv[2]), max_in_flight = atoi(argv[6]);
    const int64_t interval = (int64_t)atoll(argv[3]) * 1000000LL;
    const int64_t duration = (int64_t)(atof(argv[4]) * 1e9);
    request_size = (size_t)snprintf(request, sizeof request, "{\"command\":\"%s\"}", argv[5]);
    if (port < 1 || port > 65535 || interval <= 0 || duration <= 0 || max_in_flight < 1 ||
        request_size >= sizeof request) {
        fprintf(stderr, "poll_client: a port, an interval, a duration, a command and a limit\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    exchanges = calloc(limit.rlim_cur, sizeof *exchanges);
    FILE* list = fopen(argv[1], "r");
    if (list == NULL || exchanges == NULL) {
        perror("poll_client");
        return 1;
    }
    char line[64];
    int devices = 0, room = 0;
    while (fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (devices == room) {
            room = room ? room * 2 : 1024;
            addresses = realloc(addresses, (size_t)room * sizeof *addresses);
        }
        struct sockaddr_in* a = &addresses[devices];
        *a = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        if (inet_pton(AF_INET, line, &a->sin_addr) != 1 || ntohl(a->sin_addr.s_addr) >> 24 != 127) {
            fprintf(stderr, "poll_client: not a loopback address: %s\n", line);
            return 2;
        }
        ++devices;
    }
    fclose(list);
    if (devices == 0) return 2;

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const int64_t started = now_ns();
    /* Device d's k-th poll is due at started + k * interval + d * interval / devices. */
    long long next = 0; /* the next poll to start, counted over all devices */
    struct epoll_event events[256];
    for (;;) {
        const int64_t now = now_ns();
        if (now - started >= duration) break;
        for (;;) {
            const int64_t due = started + (next / devices) * interval + (next % devices) * interval / devices;
            if (due > now || in_flight >= max_in_flight) break;
            start(epoll, (int)(next % devices));
            ++next;
        }
        const int64_t due = started + (next / devices) * interval + (next % devices) * interval / devices;
        int wait_ms = in_flight >= max_in_flight ? -1 : (int)((due - now + 999999) / 1000000);
        const int64_t left = (started + duration - now + 999999) / 1000000;
        if (wait_ms < 0 || wait_ms > left) wait_ms = (int)left;
        const int n = epoll_wait(epoll, events, 256, wait_ms);
        for (int i = 0; i < n; ++i) on_ready(epoll, events[i].data.fd, events[i].events);
    }
    printf("exchanges %lld failed %lld cpu_ms %.0f\n", done_count, failed_count, cpu_ms());
    return 0;
}
