/*
 * Runs the agent program as a child process and follows it until it has been waited for. The
 * constructor spawns it, and the other methods learn of its end through reap(), which records the
 * exit status once. After that the process id is no longer used for signals, since the system may
 * give it to another process.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_guard.h"
#include "loopback_http.h"
#include "run_program.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& stderrPath) {
    // A refused environment leaves pid_ at -1, which running(), stop() and the destructor take as
    // "never started".
    if (const auto allowed = devicesStayOnLoopback(env); !allowed) {
        ADD_FAILURE() << "agent not started: " << allowed.message();
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so descriptor 2 is already the log file
        // when 1 is made a duplicate of it.
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    std::vector<char*> argv{const_cast<char*>(CORVANE_MONITOR)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // envp points into these strings, so the vector must live until posix_spawn has returned.
    const std::vector<std::string> fullEnv = withSanitizerOptions(env);
    std::vector<char*> envp;
    for (const auto& entry : fullEnv) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, so err and not errno is reported.
    const int err = ::posix_spawn(&pid_, CORVANE_MONITOR, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ADD_FAILURE() << "cannot start " << CORVANE_MONITOR << ": " << std::strerror(err);
        pid_ = -1;
    }
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so a blocking wait is fine here.
        reap(true);
    }
}

bool AgentProcess::reap(bool block) {
    if (reaped_) return true;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child still runs, which falls through to false
        // below.
        const pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

bool AgentProcess::running() { return pid_ > 0 && !reap(false); }

bool AgentProcess::waitUntilServing(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Checked before each request, so an agent that fails at startup ends the wait at once
        // instead of using up the timeout.
        if (!running()) return false;
        if (request(8844, "GET", "/api/status").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

AgentProcess::Ending AgentProcess::stop(int signal, std::chrono::milliseconds timeout) {
    Ending ending;
    if (pid_ <= 0) return ending;
    const auto sent = Clock::now();
    if (!reaped_) ::kill(pid_, signal);
    while (!reap(false) && Clock::now() - sent < timeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ending.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    // On a timeout the process keeps running and `ended` stays false; a later stop() or the
    // destructor can still end it.
    if (!reaped_) return ending;
    ending.ended = true;
    ending.exited = WIFEXITED(status_);
    // A process that calls exit(3) gives exited = true and code 3; one ended by SIGKILL gives
    // exited = false and code 9.
    ending.code = ending.exited ? WEXITSTATUS(status_) : WTERMSIG(status_);
    return ending;
}

}  // namespace corvane::testing
