// The real agent binary, started in the background for a test and always
// killed and reaped when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::testing {

class AgentProcess {
public:
    // Starts CORVANE_MONITOR with `args` and exactly the environment `env`
    // ("NAME=value" entries); its standard streams go to the null device,
    // but for its standard output and error when `stderrPath` names a file
    // (for tests of what it logs): both go there.
    AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& stderrPath = "");
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the agent answers GET /api/status on port 8844. False when
    // it ended first or did not answer within `timeout`.
    bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // False once the process has ended (it is then reaped).
    bool running();

    struct Ending {
        bool ended = false;   // false: still running after the timeout
        bool exited = false;  // ended through exit() rather than a signal
        int code = -1;        // exit status, or the signal that ended it
        std::chrono::milliseconds took{0};
    };
    // Sends `signal` and waits up to `timeout` for the process to end.
    Ending stop(int signal, std::chrono::milliseconds timeout);

private:
    bool reap(bool block);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace corvane::testing
