/*
 * Starts installer processes, waits for them under a deadline and clears up what they leave
 * behind. An InstallerRun sends the child's output to memory files and keeps its wait status, from
 * which outcome() builds the result. After adoptOrphans, orphaned descendants become children of
 * the test process, where settleAdopted reaps or kills them; the set of tracked pids keeps it from
 * taking the status of a run still under way.
 */
#include "installer_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "loopback_guard.h"
#include "proc_info.h"

namespace corvane::reliability {
namespace {

using namespace std::chrono_literals;

// Pids of InstallerRuns not yet reaped: settleAdopted must not take them.
std::set<pid_t>& trackedRuns() {
    static std::set<pid_t> runs;
    return runs;
}

// Uses pread because the child's descriptors are duplicates of this one and share its file offset:
// plain reads would begin where the child stopped writing and would move the place of its next
// write. Repeated calls also get the full text.
std::string readWhole(int fd) {
    std::string data;
    if (fd < 0) return data;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return data;
}

// Any child not in trackedRuns counts, so a process that a test starts by other means is treated
// as adopted too.
std::vector<pid_t> adoptedChildren() {
    std::vector<pid_t> found;
    for (const pid_t pid : corvane::testing::childrenOf(::getpid())) {
        if (trackedRuns().count(pid) == 0) found.push_back(pid);
    }
    return found;
}

}  // namespace

InstallerRun::InstallerRun(const Launch& launch) {
    if (const auto allowed = corvane::testing::mayStart(launch.program, launch.env); !allowed) {
        startError_ = "not started: " + std::string(allowed.message());
        return;
    }
    // Unlike a pipe, a memory file does not block the child when nobody is reading yet.
    // Close-on-exec drops these descriptors in the child, while the dup2 copies at 1 and 2 stay
    // open.
    outFd_ = ::memfd_create("installer-stdout", MFD_CLOEXEC);
    errFd_ = ::memfd_create("installer-stderr", MFD_CLOEXEC);
    if (outFd_ < 0 || errFd_ < 0) {
        startError_ = std::string("memfd_create: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd_, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd_, 2);
    if (!launch.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.workingDir.c_str());
    // The installer must meet default signal handling, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    startTime_ = Clock::now();
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    const int err =
        ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        startError_ = std::string("posix_spawn: ") + std::strerror(err);
        return;
    }
    pid_ = pid;
    trackedRuns().insert(pid_);
}

InstallerRun::~InstallerRun() {
    if (started() && !ended_) kill();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void InstallerRun::reaped(int status) {
    ended_ = true;
    status_ = status;
    endTime_ = Clock::now();
    // Once reaped, the pid may be reused; left in the set, it would hide a later adopted process
    // with the same number.
    trackedRuns().erase(pid_);
}

bool InstallerRun::poll() {
    if (!started() || ended_) return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) reaped(status);
    return ended_;
}

// If the child ended just before the signal, waitpid still gives its real exit status, so an
// outcome can be both timedOut and exited.
void InstallerRun::kill() {
    if (!started() || ended_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
}

Outcome InstallerRun::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Polling comes before the deadline check, so a run that ended during the last sleep is not
    // reported as timed out.
    while (!poll()) {
        if (Clock::now() >= deadline) {
            timedOut_ = true;
            kill();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    return outcome();
}

Outcome InstallerRun::outcome() const {
    Outcome o;
    if (!started()) {
        o.err = startError_;
        return o;
    }
    o.timedOut = timedOut_;
    o.end = endTime_;
    // On Linux a wait status of 256 means exit code 1, and a status of 9 means death by SIGKILL. A
    // run still going gets neither.
    if (ended_ && WIFEXITED(status_)) {
        o.exited = true;
        o.exitCode = WEXITSTATUS(status_);
    } else if (ended_ && WIFSIGNALED(status_)) {
        o.signal = WTERMSIG(status_);
    }
    o.out = readWhole(outFd_);
    o.err = readWhole(errFd_);
    return o;
}

Outcome runInstaller(const Launch& launch, std::chrono::milliseconds timeout) {
    InstallerRun run(launch);
    return run.wait(timeout);
}

void adoptOrphans() {
    // The static limits prctl to one call per process. It has to happen before an installer
    // orphans a child, or that child goes to another reaper.
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)done;
}

void reapAdopted() {
    for (const pid_t pid : adoptedChildren()) (void)::waitpid(pid, nullptr, WNOHANG);
}

int settleAdopted(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Listed anew each round, because an adopted process that ends hands its own children to
        // this process.
        const auto children = adoptedChildren();
        bool running = false;
        for (const pid_t pid : children) {
            // Zero means still running; a finished child is reaped by this same call.
            if (::waitpid(pid, nullptr, WNOHANG) == 0) running = true;
        }
        if (!running) return 0;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    int killed = 0;
    for (const pid_t pid : adoptedChildren()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ++killed;
    }
    return killed;
}

}  // namespace corvane::reliability
