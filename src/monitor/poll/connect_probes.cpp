#include "monitor/poll/connect_probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {
namespace {

constexpr std::uint32_t kWatchedSlot = 0xffffffff;

std::uint64_t tag(std::uint32_t slot, std::uint32_t generation) {
    return std::uint64_t{generation} << 32 | slot;
}

// Errors that say nothing of the far end but that this machine ran short.
bool shortOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EADDRNOTAVAIL ||
           err == EAGAIN;
}

// Grows the process's descriptor table at once to hold `count` more
// descriptors above `fd`. Grown one step at a time as the attempts open,
// the kernel waits at each step, in a process of several threads, for an
// RCU grace period: tens of milliseconds on a busy machine, more than a
// /22's whole stage 1. The table never shrinks; where the limit is lower,
// the attempts meet it as before.
void reserveDescriptors(int fd, std::size_t count) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, fd + static_cast<int>(std::min<std::size_t>(count, 1 << 20)));
    if (above >= 0) ::close(above);
}

}  // namespace

Expected<std::unique_ptr<ConnectProbes>> ConnectProbes::create(std::uint16_t port, std::size_t capacity,
                                                               std::chrono::milliseconds timeout) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return fail(systemFailure(errno, "epoll_create1"));
    reserveDescriptors(epoll, capacity + 16);  // the attempts, and a few of the scan's own
    return std::unique_ptr<ConnectProbes>(new ConnectProbes(epoll, port, capacity == 0 ? 1 : capacity, timeout));
}

ConnectProbes::ConnectProbes(int epoll, std::uint16_t port, std::size_t capacity, std::chrono::milliseconds timeout)
    : epoll_(epoll), port_(port), timeout_(timeout), slots_(capacity) {
    free_.reserve(capacity);
    for (std::size_t i = capacity; i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
}

ConnectProbes::~ConnectProbes() {
    for (Slot& slot : slots_) {
        if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_);
}

Error ConnectProbes::watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag(kWatchedSlot, 0);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return systemFailure(errno, "epoll_ctl");
    return {};
}

ConnectProbes::Started ConnectProbes::start(std::uint32_t address, std::vector<Ended>& ended) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        if (shortOfResources(errno) && inFlight_ > 0) return Started::later;
        ended.push_back({address, false});
        return Started::ended;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // Loopback may connect at once; reset it like any accepted probe.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        ended.push_back({address, true});
        return Started::ended;
    }
    const int err = errno;
    if (err != EINPROGRESS) {
        ::close(fd);
        if (shortOfResources(err) && inFlight_ > 0) return Started::later;
        ended.push_back({address, false});
        return Started::ended;
    }

    const std::uint32_t index = free_.back();
    Slot& slot = slots_[index];
    ++slot.generation;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = tag(index, slot.generation);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int addErr = errno;
        ::close(fd);
        if (shortOfResources(addErr) && inFlight_ > 0) return Started::later;
        ended.push_back({address, false});
        return Started::ended;
    }
    free_.pop_back();
    slot.fd = fd;
    slot.address = address;
    slot.deadline = Clock::now() + timeout_;
    due_.push_back({index, slot.generation});
    ++inFlight_;
    return Started::pending;
}

void ConnectProbes::finish(std::uint32_t index, bool accepted, std::vector<Ended>& ended) {
    Slot& slot = slots_[index];
    if (accepted) {
        // A reset instead of a close: no TIME_WAIT here, no half-open
        // connection on the miner, which may serve one client at a time.
        const linger reset{1, 0};
        ::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(slot.fd);  // also leaves the epoll set
    slot.fd = -1;
    ++slot.generation;  // stale entries of due_ and events no longer match
    free_.push_back(index);
    --inFlight_;
    ended.push_back({slot.address, accepted});
}

void ConnectProbes::expire(Clock::time_point now, std::vector<Ended>& ended) {
    while (!due_.empty()) {
        const Due front = due_.front();
        const Slot& slot = slots_[front.slot];
        if (slot.generation != front.generation || slot.fd < 0) {
            due_.pop_front();
            continue;
        }
        if (slot.deadline > now) break;
        due_.pop_front();
        finish(front.slot, false, ended);
    }
}

int ConnectProbes::waitMilliseconds(std::chrono::milliseconds limit, Clock::time_point now) {
    auto wait = limit;
    if (!due_.empty()) {  // after expire(), the front entry is live and holds the earliest deadline
        // Rounded up so that the deadline has passed when epoll_wait returns.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(slots_[due_.front().slot].deadline - now);
        const auto untilDue = std::max(left, std::chrono::milliseconds(0));
        if (wait.count() < 0 || untilDue < wait) wait = untilDue;
    }
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1 << 30));
}

Expected<bool> ConnectProbes::wait(std::chrono::milliseconds limit, std::vector<Ended>& ended) {
    const auto now = Clock::now();
    const std::size_t before = ended.size();
    expire(now, ended);
    const int waitMs = ended.size() > before ? 0 : waitMilliseconds(limit, now);
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, waitMs);
    if (n < 0) {
        if (errno == EINTR) return false;
        return fail(systemFailure(errno, "epoll_wait"));
    }
    bool watched = false;
    for (int i = 0; i < n; ++i) {
        const auto index = static_cast<std::uint32_t>(events[i].data.u64 & 0xffffffff);
        const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        if (index == kWatchedSlot) {
            watched = true;
            continue;
        }
        Slot& slot = slots_[index];
        if (slot.fd < 0 || slot.generation != generation) continue;
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
        finish(index, err == 0 && (events[i].events & EPOLLOUT) != 0, ended);
    }
    expire(Clock::now(), ended);
    return watched;
}

}  // namespace corvane::monitor::poll
