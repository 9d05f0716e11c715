/*
 * Runs the installer as the test's own user or, when the tests run as root, as an unprivileged
 * user through setpriv. As root, prepareForRunner() has to come before runAsRunner(): it hands the
 * test folders over and points runnerInstaller_ at a copy placed in the test's root folder.
 */
#include "uninstall_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "eventually.h"

namespace corvane::testing {

namespace {
constexpr uid_t kUnprivilegedUid = 65534;
}  // namespace

RunOptions UninstallTest::options() const {
    RunOptions o;
    o.env = isolatedEnv(home(), tmp(), bin());
    return o;
}

void UninstallTest::installSilently() {
    const RunResult result = run(CORVANE_INSTALLER_FAKE, {"--silent"});
    // A failed ASSERT only leaves this method, so callers check HasFatalFailure() before they go
    // on.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(reaper_.waitAll(std::chrono::seconds(10))) << "the started agent did not end";
    ASSERT_TRUE(exists(installDir() + "/uninstall-corvane"));
}

bool UninstallTest::waitUntilGone(const std::vector<std::string>& paths,
                                  std::chrono::milliseconds timeout) const {
    return eventually(
        [&] { return std::none_of(paths.begin(), paths.end(), [](const std::string& path) { return exists(path); }); },
        timeout, std::chrono::milliseconds(20));
}

uid_t UninstallTest::runnerUid() { return asRoot() ? kUnprivilegedUid : ::getuid(); }

RunResult UninstallTest::runAsRunner(const std::vector<std::string>& args, const RunOptions& options) const {
    if (!asRoot()) return runProgram(runnerInstaller_, args, options);
    const std::string id = std::to_string(kUnprivilegedUid);
    // The number serves as user and group id. Without --clear-groups the installer would keep
    // root's supplementary groups; "--" keeps setpriv from reading the installer's arguments as
    // its own.
    std::vector<std::string> full = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     runnerInstaller_};
    full.insert(full.end(), args.begin(), args.end());
    return runProgram("/usr/bin/setpriv", full, options);
}

void UninstallTest::handOver(const std::string& path) {
    if (!asRoot()) return;
    const uid_t uid = runnerUid();
    // lchown changes a symbolic link itself, so a link planted in a test never hands its target
    // over. For the same reason symlink_status below stops at a link to a folder instead of
    // walking it.
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
    }
}

void UninstallTest::prepareForRunner() {
    if (!asRoot()) return;
    if (!std::filesystem::exists("/usr/bin/setpriv")) {
        // The skip only returns from here, so tests check IsSkipped() after the call.
        GTEST_SKIP() << "running as root needs /usr/bin/setpriv to run the installer unprivileged";
    }
    ::chmod(root().path().c_str(), 0755);
    for (const auto& dir : {home(), tmp(), bin()}) handOver(dir);
    runnerInstaller_ = root() / "corvane-installer";
    writeFile(runnerInstaller_, readFile(CORVANE_INSTALLER_FAKE), 0755);
}

}  // namespace corvane::testing
