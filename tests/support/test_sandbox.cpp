// corvane-test-sandbox PROGRAM [ARGS...]
//
// Runs one test program in a network, PID and mount namespace of its own:
// its loopback interface (127.0.0.0/8, port 8844 included) and its process
// list belong to it alone. So the tests that start the real agent on 8844,
// or installers that stop every "corvane-monitor" by name, run side by side
// under `ctest -j` without meeting each other, and whatever a test leaves
// running ends with it: the namespace's first process is a small init that
// reaps everything and, when it ends, takes every process in the namespace
// with it.
//
// As root the namespaces are made directly; otherwise inside a user
// namespace that maps only the caller's own user and group (unprivileged
// user namespaces, on by default on Debian 12). It fails loudly rather than
// run the test unisolated: a test run beside another one that shares its
// port would fail at random. CORVANE_TEST_SANDBOX=off runs the program as
// it is (for a debugger), and is then for one test at a time.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "corvane-test-sandbox: %s: %s\n", what, std::strerror(errno));
    std::_Exit(125);
}

bool writeText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The loopback interface of a new network namespace starts down.
void loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket for the loopback interface");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) die("reading the loopback interface's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) die("bringing the loopback interface up");
    ::close(fd);
}

// The exit status a parent reports for a child that ended with `status`.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

volatile sig_atomic_t forwardTo = 0;

void forward(int signal) {
    if (forwardTo > 0) ::kill(forwardTo, signal);
}

void forwardStopSignals(pid_t to) {
    forwardTo = to;
    struct sigaction action{};
    action.sa_handler = forward;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

// The namespace's init: starts the test, reaps every process that ends
// inside the namespace, and ends with the test's status once the test has
// ended (the kernel then ends whatever the test left behind).
[[noreturn]] void runInit(char** argv) {
    // If the sandbox's own process goes, so does everything in here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making the mounts private");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mounting /proc");
    loopbackUp();

    const pid_t test = ::fork();
    if (test < 0) die("fork");
    if (test == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execvp(argv[0], argv);
        die(argv[0]);
    }
    forwardStopSignals(test);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == test) std::_Exit(exitCodeOf(status));
        if (ended < 0 && errno != EINTR) die("waiting for the test");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-test-sandbox PROGRAM [ARGS...]\n");
        return 125;
    }
    const char* mode = std::getenv("CORVANE_TEST_SANDBOX");
    if (mode != nullptr && std::strcmp(mode, "off") == 0) {
        ::execvp(argv[1], argv + 1);
        die(argv[1]);
    }

    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) die("cannot make the test's own namespaces (unshare)");
    if (uid != 0) {
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            die("mapping the user into the test's user namespace");
        }
    }

    // The first child is process 1 of the new PID namespace.
    const pid_t init = ::fork();
    if (init < 0) die("fork");
    if (init == 0) runInit(argv + 1);
    forwardStopSignals(init);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(init, &status, 0);
        // Ends without exit handlers: a sanitizer's leak check at exit would
        // fork into the PID namespace whose init has just ended, which fails.
        if (ended == init) std::_Exit(exitCodeOf(status));
        if (ended < 0 && errno != EINTR) die("waiting for the sandbox");
    }
}
