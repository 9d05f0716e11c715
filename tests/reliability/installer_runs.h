// Real installer processes under a test's control: started with an exact
// environment, argument list and working folder, then waited for, killed at
// a chosen moment, or run beside another one. Programs the installer starts
// detached (the agent, the uninstall's cleanup copy) are adopted by the test
// process, so that none outlives the test and none lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::reliability {

using Clock = std::chrono::steady_clock;

struct Launch {
    std::string program;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value": the whole environment
    std::string workingDir;         // empty: the test's own
};

struct Outcome {
    bool exited = false;  // ended by exit, with exitCode
    int exitCode = -1;
    int signal = 0;  // the signal that ended it
    bool timedOut = false;
    std::string out;
    std::string err;
    Clock::time_point end;
};

// One started installer. Standard input is the null device; standard output
// and error go to anonymous memory files, so a killed or stuck run never
// blocks on a pipe.
class InstallerRun {
public:
    explicit InstallerRun(const Launch& launch);
    ~InstallerRun();  // kills and reaps the process if it still runs
    InstallerRun(const InstallerRun&) = delete;
    InstallerRun& operator=(const InstallerRun&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& startError() const { return startError_; }
    Clock::time_point startTime() const { return startTime_; }

    // True once the process has ended; reaps it then.
    bool poll();
    // SIGKILL unless it has already ended; reaps it.
    void kill();
    // Waits until it ends; at `timeout` it is killed and counted as timed out.
    Outcome wait(std::chrono::milliseconds timeout);
    // The outcome of a process that has ended (after poll, kill or wait).
    Outcome outcome() const;

private:
    void reaped(int status);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool ended_ = false;
    bool timedOut_ = false;
    int status_ = 0;
    Clock::time_point startTime_;
    Clock::time_point endTime_;
    std::string startError_;
};

// Runs to the end (or the timeout).
Outcome runInstaller(const Launch& launch, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Makes the test process the adopter of orphaned descendants (once).
void adoptOrphans();
// Reaps adopted children that have ended. An installer that stops the agent
// by name waits for as long as an ended agent is not yet reaped.
void reapAdopted();
// Reaps adopted children that have ended, waits up to `timeout` for the
// others, then kills and reaps whatever is left. Returns how many had to be
// killed. Children that are InstallerRuns still running are left alone.
int settleAdopted(std::chrono::milliseconds timeout);

}  // namespace corvane::reliability
