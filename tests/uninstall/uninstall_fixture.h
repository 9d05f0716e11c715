// Process-level uninstall tests: the fake-payload installer run in a
// temporary HOME and TMPDIR, with every program it starts adopted and reaped.
//
// Some cases need objects the installer cannot remove. When the tests run as
// root, the installer runs as an unprivileged "runner" user (setpriv) and
// those objects belong to root; otherwise the runner is the test's own user
// and the objects sit in read-only folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_reaper.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {

class UninstallTest : public IsolatedHomeTest {
protected:
    std::string installDir() const { return home() + "/.local/share/corvane-monitor"; }
    std::string cleanupDir(const std::string& tmpDir, uid_t uid) const {
        return tmpDir + "/Corvane-Uninstall-" + std::to_string(uid);
    }
    std::string cleanupDir() const { return cleanupDir(tmp(), ::getuid()); }

    RunOptions options() const;
    RunResult run(const std::string& program, const std::vector<std::string>& args) const {
        return runProgram(program, args, options());
    }
    // Silent install with the fake payload; waits for the agent it starts.
    void installSilently();

    // Polls until none of `paths` exists (links not followed).
    bool waitUntilGone(const std::vector<std::string>& paths, std::chrono::milliseconds timeout) const;

    static bool asRoot() { return ::geteuid() == 0; }
    static uid_t runnerUid();
    // Runs the fake-payload installer as the runner.
    RunResult runAsRunner(const std::vector<std::string>& args, const RunOptions& options) const;
    // Gives `path` and everything below it to the runner (no-op unless root).
    static void handOver(const std::string& path);
    // Makes the test folders usable by the runner: home, tmp and bin become
    // the runner's, the test's root folder may be entered, and the installer
    // is copied there (the build folder may be closed to other users).
    void prepareForRunner();

    ChildReaper reaper_;

private:
    std::string runnerInstaller_ = CORVANE_INSTALLER_FAKE;
};

}  // namespace corvane::testing
