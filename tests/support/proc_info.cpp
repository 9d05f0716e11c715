/*
 * Reads process facts from the text files under /proc. `childrenOf` walks the numeric entries
 * there and asks `procStat` for the parent of each. Processes can vanish between two reads, so a
 * file that cannot be read gives no value instead of an error.
 */
#include "proc_info.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing {

std::optional<ProcStat> procStat(pid_t pid) {
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last parenthesis ends the name: in "42 (a) b) S 1 42 42" the fields start at S, giving
    // state S and parent 1.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat stat;
    rest >> stat.state >> stat.parent >> stat.group >> stat.session;
    if (rest.fail()) return std::nullopt;
    return stat;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not wholly a positive number, such as "self".
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const auto stat = procStat(static_cast<pid_t>(pid));
        if (stat && stat->parent == parent) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return found;
}

std::optional<long> memoryKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the leading blanks and stops before the unit, so "VmRSS:   1234 kB" gives
        // 1234.
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    }
    return std::nullopt;
}

}  // namespace corvane::testing
