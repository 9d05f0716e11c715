// Stopping processes by name, with real processes: copies of a small helper
// under chosen names. Names are unique to this test run wherever the case
// allows, so that nothing the test did not start is ever signalled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/process_termination.h"
#include "test_env.h"

extern char** environ;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

// A started helper, reaped by a thread of its own the moment it ends (a
// zombie would still show its command name), and killed if still running
// when the object goes away. It is reaped only under the lock, so the kill
// can never reach a process that reused its id.
class Child {
public:
    struct End {
        int status;
        Clock::time_point at;
    };

    Child(const std::string& exe, std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int err = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (err != 0) {
            ::close(fds[0]);
            pid_ = 0;
            ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(err);
            return;
        }
        reaper_ = std::thread([this] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(mutex_);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            end_ = End{status, Clock::now()};
            ended_.notify_all();
        });
        pollfd ready{fds[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&ready, 1, 10000) != 1 || ::read(fds[0], &byte, 1) != 1) {
            ADD_FAILURE() << exe << " did not get ready";
        }
        ::close(fds[0]);
    }

    ~Child() {
        if (pid_ == 0) return;
        {
            std::lock_guard lock(mutex_);
            if (!end_) ::kill(pid_, SIGKILL);
        }
        reaper_.join();
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the process has ended by now, reaped or not yet: the reaper
    // thread may take a moment to collect it on a busy machine.
    bool endedByNow() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
        return info.si_pid == pid_;
    }

    std::optional<End> waitEnd(milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, timeout, [this] { return end_.has_value(); });
        return end_;
    }

private:
    pid_t pid_ = 0;
    std::thread reaper_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<End> end_;
};

// Copies the helper to `dir`/`name`, written and closed before anything runs it.
std::string copyHelper(const std::string& dir, const std::string& name) {
    const std::string target = dir + "/" + name;
    const std::string temporary = target + ".part";
    testing::writeFile(temporary, testing::readFile(TERMINATION_HELPER), 0755);
    // Renaming over a running copy leaves that one's exe link "(deleted)".
    if (::rename(temporary.c_str(), target.c_str()) != 0) ADD_FAILURE() << "rename " << target;
    return target;
}

// A name no other process on this machine carries: short enough to be a
// whole command name (15 bytes).
std::string uniqueName(char tag) {
    return "cvt" + std::to_string(::getpid() % 1000000) + "-" + tag;
}

bool killedBy(const Child::End& end, int signal) { return WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal; }

TEST(MatchesProcessNameTest, ExeLinkAndCommandName) {
    struct Case {
        const char* label;
        std::string exeName;
        std::string comm;     // replaces the command name when not empty
        bool replaceOnDisk;   // the exe link then ends in " (deleted)"
        std::string query;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"exact name", "corvane-monitor", "", false, "corvane-monitor", true},
        {"letter case differs (exe link)", "Corvane-MONITOR", "unrelated", false, "corvane-monitor", true},
        {"letter case differs (command name)", "CORVANE-MONITOR-long-name", "", false, "corvane-monitor", true},
        {"simple folding beyond ASCII", "\xc3\x89" "cran-\xc3\x87" "A", "unrelated", false,
         "\xc3\xa9" "cran-\xc3\xa7" "a", true},
        {"replaced on disk", "corvane-monitor", "unrelated", true, "corvane-monitor", true},
        {"long name replaced on disk", "corvane-monitor-long-name", "unrelated", true,
         "corvane-monitor-long-name", true},
        {"long name through the truncated command name", "corvane-monitor-long-name", "", false,
         "corvane-monitor", true},
        {"command name trimmed", "cvt-other-name", " corvane-mon ", false, "corvane-mon", true},
        {"shorter name", "corvane-monito", "", false, "corvane-monitor", false},
        {"longer exe, other command name", "corvane-monitor2", "unrelated", false, "corvane-monitor", false},
        {"marker is not part of the name", "corvane-monitor", "unrelated", true, "corvane-monitor (deleted)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string exe = copyHelper(dir.path(), c.exeName);
        std::vector<std::string> args{"default"};
        if (!c.comm.empty()) args.push_back(c.comm);
        Child child(exe, args);
        if (c.replaceOnDisk) copyHelper(dir.path(), c.exeName);
        EXPECT_EQ(installer::matchesProcessName(child.pid(), c.query), c.expected);
    }
}

TEST(MatchesProcessNameTest, ProcessThatDoesNotExist) {
    EXPECT_FALSE(installer::matchesProcessName(0x7FFFFFF0, "corvane-monitor"));
}

TEST(ListSignalCandidatesTest, NumberedFoldersAboveOneOtherThanSelf) {
    TempDir proc;
    for (const char* name : {"1", "2", "10", "300", "55", "0", "-4", "12a", "abc", "self", "99999999999"}) {
        testing::makeDirs(proc / name);
    }
    testing::writeFile(proc / "77", "a file");
    ASSERT_EQ(::symlink("300", (proc / "88").c_str()), 0);
    EXPECT_EQ(installer::listSignalCandidates(proc.path(), 55), (std::vector<pid_t>{10, 2, 300}));
    EXPECT_TRUE(installer::listSignalCandidates(proc / "missing", 55).empty());
}

class TerminateTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(TerminateTest, PoliteEndIsAwaitedWithoutKill) {
    const std::string name = uniqueName('a');
    Child child(copyHelper(dir_.path(), name), {"linger"});
    Child bystander(copyHelper(dir_.path(), uniqueName('b')), {"default"});

    const auto start = Clock::now();
    installer::terminateProcessByName(name);
    const auto returned = Clock::now();

    ASSERT_TRUE(child.endedByNow()) << "still running after the call returned";
    const auto end = child.waitEnd(milliseconds(5000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0) << "status " << end->status;
    EXPECT_GE(end->at - start, milliseconds(150));  // it lingered after SIGTERM
    // Noticed at the next poll, not at the deadline.
    EXPECT_LT(returned - end->at, milliseconds(400));
    EXPECT_FALSE(bystander.waitEnd(milliseconds(0)).has_value());
    EXPECT_EQ(::kill(bystander.pid(), 0), 0);
}

TEST_F(TerminateTest, SigtermIgnoredMeansKillAfterTheGracePeriod) {
    const std::string name = uniqueName('c');
    Child child(copyHelper(dir_.path(), name), {"ignore-term"});
    const auto start = Clock::now();
    installer::terminateProcessByName(name);
    const auto elapsed = Clock::now() - start;
    const auto end = child.waitEnd(milliseconds(5000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(killedBy(*end, SIGKILL)) << "status " << end->status;
    EXPECT_GE(elapsed, milliseconds(1450));
    EXPECT_LT(elapsed, milliseconds(4000));
}

TEST_F(TerminateTest, NamesThatMatchOtherwiseThanExactly) {
    struct Case {
        const char* label;
        std::string exeName;
        std::string query;
        bool replaceOnDisk;
    };
    const std::string base = uniqueName('d');
    // Exactly the 15 bytes the kernel keeps of a longer name.
    const std::string whole = base + std::string(15 - base.size(), 'x');
    const std::vector<Case> cases = {
        {"letter case", "CVT" + base.substr(3), base, false},
        {"longer name, truncated command name", whole + "-and-more", whole, false},
        {"replaced on disk", base, base, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Child child(copyHelper(dir_.path(), c.exeName), {"default"});
        if (c.replaceOnDisk) copyHelper(dir_.path(), c.exeName);
        installer::terminateProcessByName(c.query);
        const auto end = child.waitEnd(milliseconds(5000));
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(killedBy(*end, SIGTERM)) << "status " << end->status;
    }
}

TEST_F(TerminateTest, AZombieHasEndedAndIsNotWaitedFor) {
    // An ended process keeps its command name until its parent reaps it; a
    // parent that reaps slowly must not hold up an install for 1.5 s.
    const std::string name = uniqueName('z');
    const std::string exe = copyHelper(dir_.path(), name);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("end-at-once"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now

    const auto start = Clock::now();
    installer::terminateProcessByName(name);
    const auto elapsed = Clock::now() - start;
    ::waitpid(pid, nullptr, 0);
    EXPECT_LT(elapsed, milliseconds(1000)) << "waited for a zombie";
}

TEST_F(TerminateTest, NeverSignalsItself) {
    // Our own command name, unique to this run, is the only process that
    // carries it; a signal to ourselves would end the test here.
    char saved[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
    const std::string name = uniqueName('s');
    ASSERT_EQ(::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0), 0);
    const auto start = Clock::now();
    installer::terminateProcessByName(name);
    const auto elapsed = Clock::now() - start;
    ::prctl(PR_SET_NAME, saved, 0, 0, 0);
    EXPECT_LT(elapsed, milliseconds(1000)) << "waited for itself";
}

TEST_F(TerminateTest, MonitorNameEndsOnSigterm) {
    // This call reaches every process of that name on the machine; run it
    // only when ours is the one.
    for (const pid_t pid : installer::listSignalCandidates("/proc", ::getpid())) {
        if (installer::matchesProcessName(pid, "corvane-monitor")) {
            GTEST_SKIP() << "process " << pid << " named corvane-monitor is running; it is not ours to stop";
        }
    }
    Child child(copyHelper(dir_.path(), "corvane-monitor"), {"default"});
    Child bystander(copyHelper(dir_.path(), "corvane-monito"), {"default"});
    installer::terminateProcessByName("corvane-monitor");
    const auto end = child.waitEnd(milliseconds(5000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(killedBy(*end, SIGTERM)) << "status " << end->status;
    EXPECT_FALSE(bystander.waitEnd(milliseconds(0)).has_value());
}

}  // namespace
}  // namespace corvane
