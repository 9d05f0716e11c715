/* A farm of simulated miners that costs next to nothing, for the poll
 * benchmark: one listener per address, one thread, epoll. Each connection's
 * request is read to its end (its JSON value closed, or a NUL or newline),
 * answered with the bytes of REPLYFILE as they are (a captured reply with
 * its terminator) and closed, the way the firmwares do. A request that
 * names "devdetails" (the identification a client sends first) is answered
 * with IDENTIFYFILE instead, when given: a miner answers what it is asked,
 * and a client that gets another command's reply takes its joined commands
 * for refused.
 *
 *   farm_sim REPLYFILE ADDRFILE PORT LATE_MS [IDENTIFYFILE]
 *
 * ADDRFILE holds one IPv4 address a line, loopback only. Prints "ready" once
 * every address listens: a listener each while they fit in the descriptor
 * limit, otherwise one on every address of the port (the benchmark's
 * network namespace is its own), which closes connections to addresses not
 * on the list. It keeps the time of each device's requests:
 * SIGUSR1 starts a measuring window; SIGUSR2 prints one line about the
 * window so far, the interval between two requests of the same device
 * counting when its second request fell in the window:
 *   polls P devices D intervals I late L worst_ms W p50_ms M p99_ms N
 *   silent S cpu_ms C
 * late: intervals over LATE_MS; silent: devices whose last request is more
 * than LATE_MS old at the report (counted in late and worst too). cpu_ms is
 * the simulator's own CPU time in the window. SIGTERM ends it.
 *
 * FARM_SIM_VARY="PERCENT/CYCLE_MS[/FILE]" in the environment makes the poll
 * replies of PERCENT % of the devices change every CYCLE_MS, another share
 * of them each cycle: each "GHS 5s" figure of the reply has its last digit
 * moved on by the count of the device's changes (mod 10), the reply keeping
 * its length. With FILE, only while FILE exists (looked at once a second),
 * counting from the cycle it appeared in.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"

#define LISTENER_BIT (1ULL << 32)
#define SIGNALS_TAG (1ULL << 33)

struct connection {
    int device;  /* -1: slot free */
    int depth;   /* of brackets, outside strings */
    int started, in_string, escaped, answering, identify;
    size_t sent;
};

struct bytes {
    char* data;
    size_t size;
};
static struct bytes poll_reply, identify_reply;
static struct connection* connections; /* by descriptor */
static int max_fds;

static int64_t* last_request;   /* ns, by device; 0: never */
static double* intervals;        /* ms, of the window */
static size_t interval_count, interval_room;
static char* polled_in_window;  /* by device */
static int64_t window_start;
static double window_cpu;
static long long window_polls;

static void add_interval(double ms) {
    if (interval_count == interval_room) {
        interval_room = interval_room ? interval_room * 2 : 65536;
        intervals = realloc(intervals, interval_room * sizeof *intervals);
        if (intervals == NULL) {
            perror("farm_sim");
            exit(1);
        }
    }
    intervals[interval_count++] = ms;
}

static void on_request(int device) {
    const int64_t now = now_ns();
    if (window_start != 0) {
        ++window_polls;
        polled_in_window[device] = 1;
        if (last_request[device] != 0) add_interval((double)(now - last_request[device]) / 1e6);
    }
    last_request[device] = now;
}

static void start_window(int devices) {
    window_start = now_ns();
    window_cpu = cpu_ms();
    window_polls = 0;
    interval_count = 0;
    memset(polled_in_window, 0, (size_t)devices);
}

static void report(int devices, double late_ms) {
    const int64_t now = now_ns();
    long late = 0, silent = 0, polled = 0;
    double worst = 0;
    for (size_t i = 0; i < interval_count; ++i) {
        if (intervals[i] > late_ms) ++late;
        if (intervals[i] > worst) worst = intervals[i];
    }
    for (int d = 0; d < devices; ++d) {
        polled += polled_in_window[d];
        const double open = last_request[d] ? (double)(now - last_request[d]) / 1e6 : (double)(now - window_start) / 1e6;
        if (open > late_ms) {
            ++silent;
            if (open > worst) worst = open;
        }
    }
    double p50 = 0, p99 = 0;
    if (interval_count > 0) {
        qsort(intervals, interval_count, sizeof *intervals, compare_doubles);
        p50 = intervals[interval_count / 2];
        p99 = intervals[(size_t)((double)(interval_count - 1) * 0.99)];
    }
    printf("polls %lld devices %ld intervals %zu late %ld worst_ms %.1f p50_ms %.1f p99_ms %.1f silent %ld cpu_ms %.0f\n",
           window_polls, polled, interval_count, late + silent, worst, p50, p99, silent, cpu_ms() - window_cpu);
    fflush(stdout);
}

static int read_file(const char* path, struct bytes* out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return -1;
    out->size = (size_t)st.st_size;
    out->data = malloc(out->size);
    size_t got = 0;
    while (out->data != NULL && got < out->size) {
        const ssize_t n = read(fd, out->data + got, out->size - got);
        if (n <= 0) return -1;
        got += (size_t)n;
    }
    close(fd);
    return out->data == NULL ? -1 : 0;
}

/* Scans request bytes; 1 once the request has ended. */
static int request_ended(struct connection* c, const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char b = bytes[i];
        if (c->in_string) {
            if (c->escaped) c->escaped = 0;
            else if (b == '\\') c->escaped = 1;
            else if (b == '"') c->in_string = 0;
            continue;
        }
        if (b == '\0' || (b == '\n' && c->started)) return 1;
        if (b == '"') c->in_string = 1;
        if (b == '{' || b == '[') ++c->depth;
        if ((b == '}' || b == ']') && --c->depth <= 0 && c->started) return 1;
        if (b != ' ' && b != '\t' && b != '\r' && b != '\n') c->started = 1;
    }
    return 0;
}

static struct bytes varied[10];  /* the poll reply with its last digits moved on by 0..9 */
static int vary_period;           /* a device changes every vary_period cycles; 0: never */
static int64_t vary_cycle_ns, vary_from = -1, vary_checked;
static const char* vary_file;

static void vary_setup(void) {
    const char* spec = getenv("FARM_SIM_VARY");
    if (spec == NULL || *spec == '\0') return;
    char* end = NULL;
    const double percent = strtod(spec, &end);
    const double cycle_ms = *end == '/' ? strtod(end + 1, &end) : 0;
    if (!(percent > 0 && percent <= 100 && cycle_ms > 0)) {
        fprintf(stderr, "farm_sim: FARM_SIM_VARY is PERCENT/CYCLE_MS[/FILE]\n");
        exit(2);
    }
    if (*end == '/') vary_file = end + 1;
    vary_period = (int)(100 / percent + 0.5);
    vary_cycle_ns = (int64_t)(cycle_ms * 1e6);
    size_t digits[64], count = 0;
    const char key[] = "\"GHS 5s\"";
    for (char* at = poll_reply.data; count < 64;) {
        at = memmem(at, poll_reply.size - (size_t)(at - poll_reply.data), key, sizeof key - 1);
        if (at == NULL) break;
        char* p = at + sizeof key - 1;
        const char* stop = poll_reply.data + poll_reply.size;
        while (p < stop && (*p == ' ' || *p == ':' || *p == '"')) ++p;
        size_t last = 0;
        for (; p < stop && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
            if (*p != '.') last = (size_t)(p - poll_reply.data);
        }
        if (last != 0) digits[count++] = last;
        at = p;
    }
    if (count == 0) {
        fprintf(stderr, "farm_sim: no \"GHS 5s\" figure in the reply to vary\n");
        exit(2);
    }
    for (int v = 0; v < 10; ++v) {
        varied[v].size = poll_reply.size;
        varied[v].data = malloc(poll_reply.size);
        if (varied[v].data == NULL) {
            perror("farm_sim");
            exit(1);
        }
        memcpy(varied[v].data, poll_reply.data, poll_reply.size);
        for (size_t i = 0; i < count; ++i) {
            varied[v].data[digits[i]] = (char)('0' + (poll_reply.data[digits[i]] - '0' + v) % 10);
        }
    }
}

/* How many of the cycles first..last (each counted from 0) change `slot`. */
static int64_t changes_through(int64_t last, int64_t slot) {
    return last < slot ? 0 : (last - slot) / vary_period + 1;
}

static const struct bytes* poll_reply_for(int device) {
    if (vary_period == 0) return &poll_reply;
    const int64_t now = now_ns();
    const int64_t cycle = now / vary_cycle_ns;
    if (vary_file != NULL && now - vary_checked >= 1000000000) {
        vary_checked = now;
        const int exists = access(vary_file, F_OK) == 0;
        if (exists && vary_from < 0) vary_from = cycle;
        if (!exists) vary_from = -1;
    }
    const int64_t from = vary_file == NULL ? 0 : vary_from;
    if (from < 0) return &poll_reply;
    const int64_t slot = device % vary_period;
    const int64_t changes = changes_through(cycle, slot) - changes_through(from - 1, slot);
    return &varied[changes % 10];
}

static void finish(int epoll, int fd) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    connections[fd].device = -1;
}

static void answer(int epoll, int fd) {
    struct connection* c = &connections[fd];
    const struct bytes* reply = c->identify && identify_reply.data != NULL ? &identify_reply : poll_reply_for(c->device);
    while (c->sent < reply->size) {
        const ssize_t n = write(fd, reply->data + c->sent, reply->size - c->sent);
        if (n < 0 && errno == EAGAIN) {
            struct epoll_event ev = {.events = EPOLLOUT, .data.u64 = (uint64_t)fd};
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
            return;
        }
        if (n <= 0) break;
        c->sent += (size_t)n;
    }
    finish(epoll, fd);
}

static void on_readable(int epoll, int fd) {
    struct connection* c = &connections[fd];
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            /* Closed before its end: a client that half-closes after its request. */
            if (n == 0 && c->started) break;
            finish(epoll, fd);
            return;
        }
        /* Requests are a few dozen bytes: one read holds the whole name. */
        if (memmem(buffer, (size_t)n, "devdetails", 10) != NULL) c->identify = 1;
        if (request_ended(c, buffer, (size_t)n)) break;
    }
    c->answering = 1;
    on_request(c->device);
    answer(epoll, fd);
}

struct device_address {
    uint32_t address; /* host order */
    int device;
};
static struct device_address* by_address; /* sorted, with one listener for all */
static size_t by_address_count;
static int any_listener = -1;
#define ANY_ADDRESS 0xffffffffu

static int compare_addresses(const void* a, const void* b) {
    const uint32_t x = ((const struct device_address*)a)->address, y = ((const struct device_address*)b)->address;
    return x < y ? -1 : x > y;
}

/* The device whose address connection FD came to; -1: none. */
static int device_of(int fd) {
    struct sockaddr_in local;
    socklen_t size = sizeof local;
    if (getsockname(fd, (struct sockaddr*)&local, &size) != 0 || local.sin_family != AF_INET) return -1;
    const struct device_address key = {ntohl(local.sin_addr.s_addr), 0};
    const struct device_address* found =
        bsearch(&key, by_address, by_address_count, sizeof *by_address, compare_addresses);
    return found ? found->device : -1;
}

static int listen_on(const struct sockaddr_in* addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, (const struct sockaddr*)addr, sizeof *addr) != 0 || listen(fd, 4096) != 0) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
        fprintf(stderr, "farm_sim: listen on %s: %s\n", text, strerror(errno));
        return -1;
    }
    return fd;
}

/* A listener per device and the connections in flight: 20,000 devices need
 * more descriptors than the usual hard limit, which root may raise (up to
 * fs.nr_open); otherwise the soft limit goes up to the hard one. */
static int raise_descriptor_limit(void) {
    const rlim_t wanted = 1 << 17;
    struct rlimit limit = {.rlim_cur = 1024, .rlim_max = 1024};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) {
        const struct rlimit raised = {.rlim_cur = wanted, .rlim_max = wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return (int)wanted;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur > (1 << 20) ? 1 << 20 : (int)limit.rlim_cur;
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: farm_sim REPLYFILE ADDRFILE PORT LATE_MS [IDENTIFYFILE]\n");
        return 2;
    }
    const int port = atoi(argv[3]);
    const double late_ms = atof(argv[4]);
    if (read_file(argv[1], &poll_reply) != 0 || (argc == 6 && read_file(argv[5], &identify_reply) != 0) || port < 1 ||
        port > 65535 || late_ms <= 0) {
        fprintf(stderr, "farm_sim: a reply file, a port and a lateness in ms\n");
        return 2;
    }
    vary_setup();
    max_fds = raise_descriptor_limit();
    connections = calloc((size_t)max_fds, sizeof *connections);

    FILE* list = fopen(argv[2], "r");
    if (list == NULL || connections == NULL) {
        perror("farm_sim");
        return 1;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    char line[64];
    int devices = 0, room = 0;
    struct sockaddr_in* addrs = NULL;
    while (fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        if (inet_pton(AF_INET, line, &addr.sin_addr) != 1 || ntohl(addr.sin_addr.s_addr) >> 24 != 127) {
            fprintf(stderr, "farm_sim: not a loopback address: %s\n", line);
            return 2;
        }
        if (devices == room) {
            room = room ? room * 2 : 1024;
            addrs = realloc(addrs, (size_t)room * sizeof *addrs);
        }
        addrs[devices++] = addr;
    }
    fclose(list);
    /* One listener per address while they fit beside the connections;
     * beyond that one listener on every address of the (benchmark's own)
     * network namespace, which tells the device by the address a connection
     * came to. */
    int* listeners = NULL;
    if (devices + 4096 <= max_fds) {
        listeners = calloc((size_t)devices + 1, sizeof *listeners);
        for (int d = 0; d < devices; ++d) {
            const int fd = listen_on(&addrs[d]);
            if (fd < 0) return 1;
            struct epoll_event ev = {.events = EPOLLIN, .data.u64 = LISTENER_BIT | (uint64_t)d};
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
            listeners[d] = fd;
        }
    } else {
        by_address = calloc((size_t)devices, sizeof *by_address);
        for (int d = 0; d < devices; ++d) by_address[d] = (struct device_address){ntohl(addrs[d].sin_addr.s_addr), d};
        qsort(by_address, (size_t)devices, sizeof *by_address, compare_addresses);
        by_address_count = (size_t)devices;
        struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        const int fd = listen_on(&any);
        if (fd < 0) return 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = LISTENER_BIT | ANY_ADDRESS};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        any_listener = fd;
    }
    last_request = calloc((size_t)devices, sizeof *last_request);
    polled_in_window = calloc((size_t)devices, 1);
    for (int fd = 0; fd < max_fds; ++fd) connections[fd].device = -1;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, NULL);
    const int sfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    struct epoll_event sev = {.events = EPOLLIN, .data.u64 = SIGNALS_TAG};
    epoll_ctl(epoll, EPOLL_CTL_ADD, sfd, &sev);

    printf("ready %d\n", devices);
    fflush(stdout);
    struct epoll_event events[512];
    for (;;) {
        const int n = epoll_wait(epoll, events, 512, -1);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == SIGNALS_TAG) {
                struct signalfd_siginfo info;
                while (read(sfd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGUSR1) start_window(devices);
                    else if (info.ssi_signo == SIGUSR2) report(devices, late_ms);
                    else return 0;
                }
            } else if (tag & LISTENER_BIT) {
                const int any = (tag & 0xffffffffu) == ANY_ADDRESS;
                const int listener = any ? any_listener : listeners[tag & 0xffffffffu];
                int fd;
                while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    const int device = any ? device_of(fd) : (int)(tag & 0xffffffffu);
                    if (device < 0) {
                        close(fd);  /* an address not on the list */
                        continue;
                    }
                    connections[fd] = (struct connection){.device = device};
                    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)fd};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
                }
            } else {
                const int fd = (int)tag;
                if (connections[fd].device < 0) continue;
                if (connections[fd].answering) answer(epoll, fd);
                else on_readable(epoll, fd);
            }
        }
    }
}
