/*
 * Starts another program through posix_spawn and collects how it ended. start() prepares
 * descriptors, signals and arguments and returns at once with the pid; wait() blocks until that
 * child ends and reaps it. run() does one after the other, while a caller of start() has the pid
 * to wait for itself.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace corvane::process {
namespace {

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would make two destructors destroy the same spawn objects.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Expected<pid_t> start(const Command& command) {
    SpawnSetup setup;
    // The child reads end-of-file at once and its output is discarded.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Listening sockets and other descriptors of ours must not live on in a
    // program that outlives us.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with default signal dispositions and an empty mask,
    // whatever this process ignores or blocks.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // In a session of its own the child has no controlling terminal, so a Ctrl+C typed at ours
    // does not reach it.
    if (command.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    // The path serves as argv[0], so `args` holds only the arguments after it. The pointers borrow
    // the strings of `command`, which must stay unchanged until posix_spawn returns.
    argv.push_back(const_cast<char*>(command.path.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The error number is the return value, not errno. The path is used as given, without a search
    // of PATH, and the child gets this process's environment.
    const int err = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), environ);
    if (err != 0) return fail(Error::fromErrno(err, "start " + command.path));
    return pid;
}

Expected<ExitStatus> wait(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        // A signal handled here can interrupt the wait while the child still runs. Other errors
        // end it, such as ECHILD for a pid already reaped.
        if (r < 0 && errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "wait"));
    }
    // Exit code 3 gives {true, 3}; a child killed by SIGKILL gives {false, 9}.
    if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
    return ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Expected<ExitStatus> run(const Command& command) {
    auto pid = start(command);
    if (!pid) return fail(pid.error());
    return wait(*pid);
}

}  // namespace corvane::process
