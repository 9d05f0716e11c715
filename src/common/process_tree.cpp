/*
 * Finds the descendants of a process and tells whether a process has ended, both from the stat
 * files under /proc. readStat() takes the state letter and the parent id from one such file.
 * descendantsOf() makes one pass over /proc to index processes by parent, then walks that index
 * from the root, while hasEnded() needs only a single file. Processes start and end during the
 * pass, so the result is not an atomic snapshot.
 */
#include "common/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace corvane::process {
namespace {

struct StatFields {
    char state = '?';
    pid_t parent = 0;
};

// State and parent from /proc/<pid>/stat; the command name in parentheses
// may hold spaces and parentheses itself, so fields are read after the last ')'.
bool readStat(pid_t pid, StatFields& out) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const std::string_view line(buffer, static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    // In "7 (a) b) S 1 ..." the last ')' is at index 7, the state at 9 and the parent at 11, so
    // the line must reach past close + 4.
    if (close == std::string_view::npos || close + 4 >= line.size()) return false;
    out.state = line[close + 2];
    out.parent = static_cast<pid_t>(std::strtol(buffer + close + 4, nullptr, 10));
    return true;
}

}  // namespace

std::vector<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            StatFields stat;
            // A process that ended since readdir() named it has no stat file left and is skipped.
            if (readStat(static_cast<pid_t>(pid), stat)) children.emplace(stat.parent, static_cast<pid_t>(pid));
        }
        ::closedir(dir);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            // A process is listed before its own descendants, and the root itself is not listed.
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

bool hasEnded(pid_t pid) {
    StatFields stat;
    return !readStat(pid, stat) || stat.state == 'Z' || stat.state == 'X';
}

}  // namespace corvane::process
