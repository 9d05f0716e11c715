/*
 * Runs programs for tests and finds or ends processes they leave behind. `runProgram` spawns the
 * child with pipes, feeds its input from a second thread while the calling thread collects both
 * outputs, then reaps it and fills in the result; one deadline covers reading and waiting. Setup
 * failures are reported in the result's `err` with the exit code left at -1. `findProcesses`
 * identifies programs through `processArgs`, and `killAndReap` copes with both children and
 * unrelated processes.
 */
#include "run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_guard.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult result;
    // A refusal also records a test failure, so it is noticed even if the caller ignores the
    // result.
    if (const auto allowed = mayStart(path, options.env); !allowed) {
        ADD_FAILURE() << "not started: " << allowed.message();
        result.err = "not started: " + std::string(allowed.message());
        return result;
    }
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec matters most for the write end of the input pipe: a child that inherited it
    // would keep its own standard input open and never see end of file.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.closeInput) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // `envp` points into these strings, so the vector has to live until the spawn has returned.
    const std::vector<std::string> env = withSanitizerOptions(options.env);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const auto started = Clock::now();
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (err != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("spawn failed: ") + std::strerror(err);
        return result;
    }
    // Feed standard input from a thread so that a program that writes much
    // before reading cannot deadlock with us.
    std::thread feeder([fd = inPipe[1], input = options.input] {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input.size()) {
            // With SIGPIPE ignored, writing to a program that has closed its input fails with
            // EPIPE and ends the loop, where the signal would have killed the test.
            const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    // Both outputs are polled together; reading one to its end first could block a child that has
    // filled the other pipe.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    const auto deadline = started + options.timeout;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, including a hang-up without data, which then returns 0
            // and closes the stream. poll ignores the entry once its descriptor is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    // Output pipes may be closed while the program still runs (a detached
    // child keeps none of them); wait within the same deadline.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // The flag limits the kill to one: it is already set if the reading loop ran out of time.
        // The loop then goes on until the killed child has been reaped.
        if (Clock::now() >= deadline && !result.timedOut) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Once no reader of the input pipe is left, a pending write fails, so the feeder ends even if
    // the program read only part of its input.
    feeder.join();
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::vector<std::string> withSanitizerOptions(std::vector<std::string> env) {
    for (const std::string name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name.c_str());
        const std::string prefix = name + "=";
        // An entry the caller already gave wins, even an empty one. The "=" in the prefix prevents
        // a match on a longer variable name.
        const bool set = std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value != nullptr && !set) env.push_back(prefix + value);
    }
    return env;
}

std::vector<std::string> isolatedEnv(const std::string& home, const std::string& tmp,
                                     const std::string& path) {
    return {"HOME=" + home, "TMPDIR=" + tmp, "PATH=" + path};
}

std::vector<std::string> processArgs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string data = content.str();
    std::vector<std::string> args;
    std::string current;
    for (char c : data) {
        // Each argument in cmdline ends with a NUL, so "a\0\0b\0" gives "a", an empty argument and
        // "b". A process that is gone gives an empty list.
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return args;
}

std::vector<pid_t> findProcesses(const std::string& exe) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const auto args = processArgs(static_cast<pid_t>(pid));
        // The comparison is with argv[0] as text, so `exe` must be spelled the way the program was
        // started; a relative path does not match an absolute one.
        if (!args.empty() && args[0] == exe) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return found;
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Our own children are reaped; detached ones belong to init.
    for (int i = 0; i < 200; ++i) {
        // Both tests are needed. A dead child of ours still answers signal 0 until waitpid reaps
        // it, while for a process that is not our child waitpid fails and the signal test shows
        // when it has gone. The wait gives up after 200 rounds of 5 ms, about a second.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        if (::kill(pid, 0) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvane::testing
