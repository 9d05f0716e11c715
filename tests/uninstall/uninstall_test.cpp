// The uninstaller run as users run it: from the installed copy or the
// downloaded installer, with "--uninstall", in a temporary HOME and TMPDIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent_state.h"
#include "proc_info.h"
#include "uninstall_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class Uninstall : public UninstallTest {
protected:
    // What the install registers outside the installation folder.
    std::vector<std::string> integrationFiles() const {
        return {home() + "/.local/bin/corvane-monitor",
                home() + "/.local/bin/uninstall-corvane",
                home() + "/.local/share/applications/corvane-monitor.desktop",
                home() + "/Desktop/corvane-monitor.desktop",
                home() + "/.config/autostart/corvane-monitor.desktop",
                home() + "/.config/systemd/user/corvane-monitor.service"};
    }
    std::string stateFile() const { return stateFilePath(home()); }
};

TEST_F(Uninstall, SilentUninstallFromTheInstalledCopyKeepsOnlyTheUserData) {
    installSilently();
    if (HasFatalFailure()) return;
    for (const auto& path : integrationFiles()) {
        SCOPED_TRACE("written by the install: " + path);
        EXPECT_TRUE(exists(path));
    }
    if (!exists(stateFile())) {
        writeStateFile(home(), "{\"startWithSystem\":true,\"devices\":[\"127.0.5.7\"]}\n");
    }
    const std::string userData = readFile(stateFile());

    const auto result = run(installDir() + "/uninstall-corvane", {"--uninstall", "--silent"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const auto& path : integrationFiles()) {
        SCOPED_TRACE("left after uninstall: " + path);
        EXPECT_FALSE(exists(path));
    }
    EXPECT_FALSE(exists(installDir() + "/corvane-monitor"));
    EXPECT_FALSE(exists(installDir() + "/corvane.png"));

    // The cleanup copy takes the rest, itself included.
    EXPECT_TRUE(waitUntilGone({installDir(), cleanupDir() + "/corvane-cleanup", cleanupDir()}, 10s));
    EXPECT_TRUE(reaper_.waitAll(10s));
    ASSERT_TRUE(exists(stateFile()));
    EXPECT_EQ(readFile(stateFile()), userData);
    EXPECT_TRUE(std::filesystem::is_directory(home() + "/.config/Corvane"));
}

TEST_F(Uninstall, ShowsTheNoticeOnTheTerminalUnlessSilent) {
    installSilently();
    if (HasFatalFailure()) return;
    const auto result = run(CORVANE_INSTALLER_FAKE, {"--uninstall"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "\n=== Corvane Monitor desinstalado ===\n"
              "Os dados de monitoramento foram preservados neste computador.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(waitUntilGone({installDir(), cleanupDir()}, 10s));
    EXPECT_TRUE(reaper_.waitAll(10s));
}

TEST_F(Uninstall, SucceedsWithNothingInstalledAndReplacesAnEarlierCleanupFolder) {
    struct Case {
        const char* name;
        bool leftover;  // a cleanup folder of an earlier uninstall is in the way
    };
    for (const Case& c : {Case{"nothing there", false}, Case{"earlier cleanup folder", true}}) {
        SCOPED_TRACE(c.name);
        if (c.leftover) {
            makeDirs(cleanupDir() + "/old", 0755);
            writeFile(cleanupDir() + "/corvane-cleanup", "stale", 0755);
            writeFile(cleanupDir() + "/old/file", "stale", 0644);
        }
        const auto result = run(CORVANE_INSTALLER_FAKE, {"--uninstall", "--silent"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(waitUntilGone({cleanupDir()}, 10s));
        EXPECT_TRUE(reaper_.waitAll(10s));
        EXPECT_FALSE(exists(installDir()));
    }
}

// Where no cleanup copy can run, the uninstaller deletes the installation
// folder itself before it ends, starts nothing and reports success.
TEST_F(Uninstall, WithoutARunnableCleanupCopyTheFolderIsDeletedDirectly) {
    struct Case {
        const char* name;
        std::string tmpDir;  // TMPDIR for the uninstall
        mode_t umask;        // the uninstaller's file-creation mask
    };
    writeFile(root() / "plain-file", "", 0644);
    const Case cases[] = {
        {"temporary folder under a plain file", root() / "plain-file/tmp", 022},
        // The copy is written without any execute right, so it cannot be
        // started, as on a temporary folder mounted without execute rights.
        {"cleanup copy cannot be started", tmp(), 0177},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installSilently();
        if (HasFatalFailure()) return;
        RunOptions o = options();
        o.env = isolatedEnv(home(), c.tmpDir, bin());
        const mode_t saved = ::umask(c.umask);
        const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--uninstall", "--silent"}, o);
        ::umask(saved);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(exists(installDir()));
        EXPECT_TRUE(reaper_.children().empty()) << "a cleanup copy was started";
        EXPECT_FALSE(exists(cleanupDir(c.tmpDir, ::getuid()))) << "cleanup copy left behind";
    }
}

TEST_F(Uninstall, NotSilentFallbackStillReportsSuccess) {
    installSilently();
    if (HasFatalFailure()) return;
    const mode_t saved = ::umask(0177);
    const auto result = run(CORVANE_INSTALLER_FAKE, {"--uninstall"});
    ::umask(saved);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "\n=== Corvane Monitor desinstalado ===\n"
              "Os dados de monitoramento foram preservados neste computador.\n");
    EXPECT_FALSE(exists(installDir()));
}

// The cleanup folder's name is predictable and sits where other users can
// write. Whatever another user (or an earlier run we cannot undo) put there
// must neither receive our copy nor run it.
TEST_F(Uninstall, NeverUsesACleanupFolderItDidNotCreate) {
    prepareForRunner();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string victim = root() / "victim";
    struct Case {
        const char* name;
        bool needsRoot;  // the object belongs to another user
        std::function<void(const std::string& at)> plant;
    };
    const Case cases[] = {
        {"symbolic link to a writable folder", false,
         [&](const std::string& at) {
             makeDirs(victim, 0777);
             ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"another user's private folder", true, [](const std::string& at) { makeDirs(at, 0700); }},
        {"our own folder open to everybody, not removable", false,
         [](const std::string& at) {
             makeDirs(at + "/locked", 0755);
             writeFile(at + "/locked/file", "x", 0644);
             ::chmod((at + "/locked").c_str(), 0555);
             handOver(at);
             ::lchown((at + "/locked").c_str(), ::getuid(), ::getgid());
             ::lchown((at + "/locked/file").c_str(), ::getuid(), ::getgid());
             ::chmod(at.c_str(), 0777);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot()) continue;  // no other user to plant it for
        const TempDir shared;
        const std::string tmpDir = shared / "tmp";
        makeDirs(tmpDir, 0755);
        ::chmod(shared.path().c_str(), 0755);
        const std::string at = cleanupDir(tmpDir, runnerUid());
        c.plant(at);
        if (HasFatalFailure()) return;
        // Like /tmp when root plants, else a folder the runner cannot change.
        ::chmod(tmpDir.c_str(), asRoot() ? 01777 : 0555);

        makeDirs(installDir(), 0755);
        writeFile(installDir() + "/uninstall-corvane", "copy", 0755);
        handOver(installDir());
        handOver(home() + "/.local");
        RunOptions o = options();
        o.env = isolatedEnv(home(), tmpDir, bin());
        const auto result = runAsRunner({"--uninstall", "--silent"}, o);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(reaper_.children().empty()) << "something was started";
        EXPECT_FALSE(exists(installDir())) << "the uninstaller must delete it itself";
        EXPECT_FALSE(exists(at + "/corvane-cleanup"));
        EXPECT_FALSE(exists(at + "/corvane-cleanup.new"));
        EXPECT_TRUE(exists(at)) << "the planted object belongs to someone else";
        if (exists(victim)) {
            EXPECT_TRUE(std::filesystem::is_empty(victim));
        }
        ::chmod(tmpDir.c_str(), 0755);
    }
}

// With part of the installation folder beyond the runner's rights, the
// cleanup copy keeps trying long enough to be seen running detached with its
// two arguments, then gives up and removes itself.
TEST_F(Uninstall, TheCleanupCopyRunsDetachedWithTheInstallationFolderAsItsArgument) {
    prepareForRunner();
    if (IsSkipped() || HasFatalFailure()) return;
    makeDirs(installDir(), 0755);
    writeFile(installDir() + "/uninstall-corvane", "copy", 0755);
    handOver(home() + "/.local");
    makeDirs(installDir() + "/locked", 0755);
    writeFile(installDir() + "/locked/file", "x", 0644);
    ::chmod((installDir() + "/locked").c_str(), 0555);

    const auto result = runAsRunner({"--uninstall", "--silent"}, options());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string copy = cleanupDir(tmp(), runnerUid()) + "/corvane-cleanup";
    std::vector<pid_t> running;
    for (int i = 0; i < 200 && running.empty(); ++i) {
        running = findProcesses(copy);
        if (running.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(processArgs(running[0]),
              (std::vector<std::string>{copy, "--cleanup-installation", installDir()}));
    const ProcStat stat = procStat(running[0]).value_or(ProcStat{});
    EXPECT_EQ(stat.session, running[0]);
    EXPECT_EQ(stat.group, running[0]);
    EXPECT_EQ(fileMode(copy), 0700u);
    EXPECT_EQ(fileMode(cleanupDir(tmp(), runnerUid())), 0700u);

    EXPECT_TRUE(reaper_.waitAll(15s));
    EXPECT_FALSE(exists(copy));
    EXPECT_FALSE(exists(cleanupDir(tmp(), runnerUid())));
    EXPECT_FALSE(exists(installDir() + "/uninstall-corvane"));
    EXPECT_TRUE(exists(installDir() + "/locked/file"));
}

}  // namespace
}  // namespace corvane::testing
