#include "child_reaper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace corvane::testing {
namespace {

// The parent pid from /proc/<pid>/stat: "pid (comm) state ppid ...", where
// comm may hold spaces and parentheses.
pid_t parentOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace

ChildReaper::ChildReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

ChildReaper::~ChildReaper() { killAll(); }

std::vector<pid_t> ChildReaper::children() const {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (parentOf(entry->d_name) == self) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return found;
}

bool ChildReaper::waitAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;  // no children left
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildReaper::killAll() {
    for (const pid_t pid : children()) ::kill(pid, SIGKILL);
    (void)waitAll(std::chrono::seconds(5));
}

}  // namespace corvane::testing
