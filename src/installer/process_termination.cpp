#include "installer/process_termination.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/process_tree.h"
#include "common/text.h"

namespace corvane::installer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGracePeriod = std::chrono::milliseconds(1500);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A process that ends promptly on SIGTERM (the agent takes about a
// millisecond) is seen gone by one extra check this far into the first poll
// interval instead of a whole interval later. The checks at 100 ms steps stay.
constexpr auto kEarlyCheck = std::chrono::milliseconds(10);
constexpr std::string_view kDeletedMarker = " (deleted)";

std::string procPath(pid_t pid, std::string_view file) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

bool readLink(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Reads a process's command name. /proc hands out such a small file in one
// read, so a short read is the whole file. This runs for every process on the
// machine; the size query and the second read of files::readFile would be two
// more system calls each time.
bool readCommandName(pid_t pid, std::string& name) {
    const int fd = ::open(procPath(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[256];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A full buffer is no command name the kernel keeps; it matches nothing.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buffer) return false;
    name.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool parsePid(std::string_view name, pid_t& pid) {
    if (name.empty()) return false;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return ec == std::errc() && end == name.data() + name.size();
}

bool isFolder(int dirFd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dirFd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first candidate that still runs the program. A zombie has
// ended: it only waits for its parent to collect its status.
bool anyStillRunning(const std::vector<pid_t>& candidates, std::string_view exeName) {
    return std::any_of(candidates.begin(), candidates.end(), [&](pid_t pid) {
        return matchesProcessName(pid, exeName) && !process::hasEnded(pid);
    });
}

// True when any candidate matched, whether or not the signal reached it.
bool signalMatching(const std::vector<pid_t>& candidates, std::string_view exeName, int signal) {
    bool matched = false;
    for (pid_t pid : candidates) {
        if (matchesProcessName(pid, exeName)) {
            matched = true;
            (void)::kill(pid, signal);
        }
    }
    return matched;
}

}  // namespace

bool matchesProcessName(pid_t pid, std::string_view exeName) {
    if (std::string target; readLink(procPath(pid, "exe"), target)) {
        std::string_view name = target;
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        // The kernel marks an executable that was replaced or removed on disk.
        if (name.ends_with(kDeletedMarker)) name.remove_suffix(kDeletedMarker.size());
        if (text::equalFold(name, exeName)) return true;
    }
    std::string comm;
    return readCommandName(pid, comm) && text::equalFold(text::trimSpace(comm), exeName);
}

std::vector<pid_t> listSignalCandidates(const std::string& procDir, pid_t selfPid) {
    std::vector<std::pair<std::string, pid_t>> entries;
    DIR* dir = ::opendir(procDir.c_str());
    if (dir == nullptr) return {};
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parsePid(entry->d_name, pid) || pid <= 1 || pid == selfPid) continue;
        if (isFolder(::dirfd(dir), *entry)) entries.emplace_back(entry->d_name, pid);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    std::vector<pid_t> pids;
    pids.reserve(entries.size());
    for (const auto& entry : entries) pids.push_back(entry.second);
    return pids;
}

void terminateProcessByName(std::string_view exeName) {
    // One listing serves every pass: a process started later is not ours to wait for.
    const std::vector<pid_t> candidates = listSignalCandidates("/proc", ::getpid());
    // With no match a moment ago, a wait pass would find none either; it
    // would only cost a second look at every process.
    if (!signalMatching(candidates, exeName, SIGTERM)) return;
    const auto deadline = Clock::now() + kGracePeriod;
    auto pause = kEarlyCheck;
    while (Clock::now() < deadline) {
        if (!anyStillRunning(candidates, exeName)) return;
        std::this_thread::sleep_for(pause);
        pause = pause == kEarlyCheck ? kPollInterval - kEarlyCheck : kPollInterval;
    }
    signalMatching(candidates, exeName, SIGKILL);
}

}  // namespace corvane::installer
