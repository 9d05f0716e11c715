// The deferred cleanup mode run directly: a copy of the installer in its
// cleanup folder, started with "--cleanup-installation <folder>".
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "uninstall_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Counts how often a folder itself (not an entry in it) is opened: every
// removal attempt on a folder that is not empty opens it once to empty it.
// Closes are watched too, only so that the kernel does not merge the
// identical open events that would otherwise follow each other.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    int count() {
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return opens_;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0 && event->len == 0) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int opens_ = 0;
};

class CleanupMode : public UninstallTest {
protected:
    std::string copyDir() const { return cleanupDir(tmp(), runnerUid()); }
    std::string copy() const { return copyDir() + "/corvane-cleanup"; }
    void placeCopy() {
        makeDirs(copyDir(), 0700);
        writeFile(copy(), readFile(CORVANE_INSTALLER_FAKE), 0700);
        handOver(copyDir());
    }
    RunResult runCopy(const std::string& target) const {
        if (!asRoot()) return runProgram(copy(), {"--cleanup-installation", target}, options());
        const std::string id = std::to_string(runnerUid());
        return runProgram("/usr/bin/setpriv",
                          {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", copy(),
                           "--cleanup-installation", target},
                          options());
    }
};

TEST_F(CleanupMode, DeletesTheFolderThenItselfAndItsFolder) {
    prepareForRunner();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> prepare;
    };
    const Case cases[] = {
        {"folder that does not exist", [](const std::string&) {}},
        {"installation folder with content",
         [](const std::string& target) {
             makeDirs(target + "/sub/deeper", 0755);
             writeFile(target + "/uninstall-corvane", "copy", 0755);
             writeFile(target + "/sub/deeper/file", "x", 0644);
             ASSERT_EQ(::symlink("/etc/hostname", (target + "/sub/link").c_str()), 0);
             handOver(target);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = home() + "/corvane-monitor";
        c.prepare(target);
        placeCopy();
        const auto result = runCopy(target);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        // Deleted at the first attempt: far less than the forty pauses.
        EXPECT_LT(result.elapsed, 3900ms);
        EXPECT_FALSE(exists(target));
        EXPECT_FALSE(exists(copy()));
        EXPECT_FALSE(exists(copyDir()));
        EXPECT_TRUE(exists("/etc/hostname"));
    }
}

TEST_F(CleanupMode, GivesUpAfterFortyAttemptsAndStillRemovesItself) {
    prepareForRunner();
    if (IsSkipped() || HasFatalFailure()) return;
    // A folder whose content the runner may not delete.
    const std::string target = root() / "stuck";
    makeDirs(target + "/locked", 0755);
    writeFile(target + "/locked/file", "x", 0644);
    ::chmod((target + "/locked").c_str(), 0555);
    placeCopy();

    OpenCounter attempts(target);
    ASSERT_TRUE(attempts.ok());
    const auto result = runCopy(target);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(attempts.count(), 40);
    EXPECT_GE(result.elapsed, 4000ms);  // a pause of 100 ms after each failed attempt
    EXPECT_LT(result.elapsed, 20s);
    EXPECT_TRUE(exists(target + "/locked/file"));
    EXPECT_FALSE(exists(copy()));
    EXPECT_FALSE(exists(copyDir()));
}

TEST_F(CleanupMode, KeepsItsFolderWhenSomethingElseIsInIt) {
    prepareForRunner();
    if (IsSkipped() || HasFatalFailure()) return;
    placeCopy();
    writeFile(copyDir() + "/other", "not ours", 0644);
    handOver(copyDir());
    const auto result = runCopy(root() / "absent");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(exists(copy()));
    EXPECT_EQ(readFile(copyDir() + "/other"), "not ours");
}

}  // namespace
}  // namespace corvane::testing
