/* The least a connect scan can do, as the scan benchmark's baseline: a
 * non-blocking connect to every address from FIRST to LAST on PORT, at most
 * CONCURRENCY at once on one epoll set, each given up after TIMEOUT_MS; an
 * accepted connection is reset at once (as the agent's scanner does).
 * Prints "<wall ms> <CPU ms> <probed> <accepted>". Loopback addresses only.
 *
 *   connect_loop FIRST LAST PORT CONCURRENCY TIMEOUT_MS
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"

/* A fixed pool of slots bounds the scan: a slot is either on the free stack with fd -1, or holds
   one pending connect whose epoll event carries the slot's index. The main loop fills free slots,
   collects finished connects from epoll, then sweeps expired deadlines, until the range is used up
   and nothing is in flight. Each address is counted in probed exactly once, whichever way it ends,
   so the final figure equals the size of the range. */
struct slot {
    int fd;
    /* In ms on the now_ms() clock; meaningful only while fd is not -1. */
    double deadline;
};

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void reset_close(int fd) {
    /* Linger on with zero seconds makes close() send a reset instead of a FIN, so accepted
       connections leave no TIME_WAIT state behind. */
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

int main(int argc, char** argv) {
    struct in_addr a, b;
    if (argc != 6 || inet_pton(AF_INET, argv[1], &a) != 1 || inet_pton(AF_INET, argv[2], &b) != 1) {
        fprintf(stderr, "usage: connect_loop FIRST LAST PORT CONCURRENCY TIMEOUT_MS\n");
        return 2;
    }
    uint64_t first = ntohl(a.s_addr), last = ntohl(b.s_addr);
    int port = atoi(argv[3]), concurrency = atoi(argv[4]);
    double timeout = atof(argv[5]);
    if (first > last || first >> 24 != 127 || last >> 24 != 127 || port < 1 || port > 65535 || concurrency < 1) {
        fprintf(stderr, "connect_loop: loopback addresses (127.0.0.0/8) in order, a port and a concurrency\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    struct slot* slots = calloc((size_t)concurrency, sizeof *slots);
    int* free_slots = malloc((size_t)concurrency * sizeof *free_slots);
    int free_count = concurrency;
    for (int i = 0; i < concurrency; ++i) {
        slots[i].fd = -1;
        /* Filled backwards so that popping from the end gives slot 0 first: with a concurrency of
           4 the stack is 3, 2, 1, 0. */
        free_slots[i] = concurrency - 1 - i;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    uint64_t next = first, probed = 0, accepted = 0;
    int in_flight = 0;
    struct epoll_event events[256];
    double start = now_ms(), next_sweep = start, cpu_start = cpu_ms();

    while (next <= last || in_flight > 0) {
        while (free_count > 0 && next <= last) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                /* next has not moved yet, so the same address is tried again later. With nothing
                   in flight no descriptor would come back, so the address is counted and skipped
                   instead of looping forever. */
                if (in_flight > 0) break; /* out of descriptors: wait for some */
                ++next;
                ++probed;
                continue;
            }
            struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
            to.sin_addr.s_addr = htonl((uint32_t)next);
            ++next;
            if (connect(fd, (struct sockaddr*)&to, sizeof to) == 0) {
                ++probed;
                ++accepted;
                reset_close(fd);
                continue;
            }
            if (errno != EINPROGRESS) {
                ++probed;
                close(fd);
                continue;
            }
            int i = free_slots[--free_count];
            slots[i].fd = fd;
            slots[i].deadline = now_ms() + timeout;
            struct epoll_event event = {.events = EPOLLOUT, .data.u32 = (uint32_t)i};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
            ++in_flight;
        }
        /* Here every remaining address was settled without waiting, so the outer condition ends
           the loop. */
        if (in_flight == 0) continue;
        /* The 10 ms limit lets the sweep run even when no socket reports anything. */
        int n = epoll_wait(ep, events, 256, 10);
        for (int k = 0; k < n; ++k) {
            int i = (int)events[k].data.u32;
            int err = 0;
            socklen_t size = sizeof err;
            /* A failed connect wakes epoll too; only SO_ERROR tells acceptance (0) from, say,
               ECONNREFUSED. */
            getsockopt(slots[i].fd, SOL_SOCKET, SO_ERROR, &err, &size);
            if (err == 0) {
                ++accepted;
                reset_close(slots[i].fd);
            } else {
                close(slots[i].fd);
            }
            /* Keeps the sweep from closing this descriptor number again after a new socket has
               reused it. */
            slots[i].fd = -1;
            free_slots[free_count++] = i;
            --in_flight;
            ++probed;
        }
        double t = now_ms();
        if (t < next_sweep) continue;
        next_sweep = t + 10;
        for (int i = 0; i < concurrency; ++i) { /* time-outs: a plain sweep every 10 ms */
            if (slots[i].fd >= 0 && slots[i].deadline <= t) {
                close(slots[i].fd);
                slots[i].fd = -1;
                free_slots[free_count++] = i;
                --in_flight;
                ++probed;
            }
        }
    }
    printf("%.3f %.3f %llu %llu\n", now_ms() - start, cpu_ms() - cpu_start, (unsigned long long)probed,
           (unsigned long long)accepted);
    return 0;
}
