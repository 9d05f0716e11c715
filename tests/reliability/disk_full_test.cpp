// A reinstall on a disk that fills up half-way, on a small tmpfs mounted for
// the test (as root; skipped otherwise): the install fails with one clear
// line naming the problem, what it had not yet replaced stays exactly as it
// was, state.json above all, and once there is room again the next install
// succeeds over the leftovers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "installation.h"
#include "installer_runs.h"
#include "test_env.h"
#include "tmpfs_mount.h"

namespace corvane::reliability {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TmpfsMount;

constexpr std::uintmax_t kPage = 4096;

std::uintmax_t pages(std::uintmax_t bytes) { return (bytes + kPage - 1) / kPage; }

std::uintmax_t freeBytes(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

// The agent's state with a long measurement history: several MiB, more than
// the free space left for the install in the state.json case.
std::string stateWithHistory() {
    std::string history = "\"history\":[";
    for (int i = 0; i < 120000; ++i) {
        if (i > 0) history += ',';
        history += "{\"t\":" + std::to_string(1700000000 + 60 * i) +
                   ",\"device\":\"antminer-s19-01\",\"hashrate\":110.5,\"temperatureC\":71}";
    }
    history += "],";
    std::string state = agentState();
    return state.insert(1, history);
}

struct Sizes {
    std::uintmax_t newExe, oldExe, newCopy, oldCopy;
};

struct DiskFullCase {
    const char* name;
    bool longState;
    std::uintmax_t (*freePages)(const Sizes&);  // room left for the install
    const char* error;                          // the error line, up to the path
    Version executable;                         // after the failure
    Version uninstaller;
};

const DiskFullCase kCases[] = {
    // Not even room for the new executable beside the old one.
    {"ExecutableWrite", false, [](const Sizes& s) { return pages(s.newExe) - 16; },
     "Erro na instalacao: falha ao gravar aplicativo: ", Version::previous, Version::previous},
    // The executable fits; after it, not the uninstaller copy.
    {"UninstallerCopy", false, [](const Sizes& s) { return pages(s.newExe) + 64; },
     "Erro na instalacao: falha ao registrar desinstalador: ", Version::current, Version::previous},
    // Both fit; a state.json of several MiB does not fit twice.
    {"StateFile", true, [](const Sizes& s) { return pages(s.newExe) + pages(s.newCopy) + 256; },
     "Erro na instalacao: falha ao salvar preferencia de inicializacao: ", Version::current,
     Version::current},
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {
protected:
    void SetUp() override { adoptOrphans(); }
    void TearDown() override { settleAdopted(5s); }

    corvane::testing::TempDir root_;
};

TEST_P(DiskFull, FailsClearlyAndKeepsWhatItHadNotReplaced) {
    const DiskFullCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    // The room left after the new uninstaller copy (over 60 MiB in this build)
    // would take a state.json far bigger than the several MiB written here.
    if (c.longState) GTEST_SKIP() << "AddressSanitizer build: the installer is too big for this case";
#endif
    const std::string disk = root_ / "disk";
    corvane::testing::makeDirs(disk);
    // Room for the installer copies on this disk: the previous installation's
    // uninstaller, its saved copy and the new one (over 60 MiB each in
    // sanitizer builds).
    const std::uintmax_t diskSize = (48u << 20) + 2 * previousInstaller().size() + currentInstaller().size();
    const TmpfsMount mount(disk, "size=" + std::to_string(diskSize) + ",mode=0755");
    if (!mount.problem().empty()) GTEST_SKIP() << mount.problem();

    Sandbox sandbox(disk);
    ASSERT_NO_FATAL_FAILURE(sandbox.makePrevious(c.longState ? stateWithHistory() : agentState()));
    const Sizes sizes{currentExecutable().size(), previousExecutable().size(), currentInstaller().size(),
                      previousInstaller().size()};
    ASSERT_NE(sizes.newExe, sizes.oldExe);

    const std::uintmax_t room = c.freePages(sizes) * kPage;
    const std::uintmax_t available = freeBytes(disk);
    ASSERT_GT(available, room);
    {
        const std::string filler = disk + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(available - room));
        ::close(fd);
        ASSERT_EQ(err, 0) << std::strerror(err);
    }
    const std::uintmax_t left = freeBytes(disk);
    ASSERT_LE(left, room + kPage);
    ASSERT_GE(left + kPage, room);
    if (c.longState) {
        ASSERT_GT(sandbox.previousState().size(), left + (1 << 20));
    }

    const Outcome failed = runInstaller(sandbox.install(CORVANE_INSTALLER_FAKE));
    settleAdopted(5s);
    EXPECT_TRUE(failed.exited && failed.exitCode == 1)
        << "exit " << failed.exitCode << ", signal " << failed.signal;
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with(c.error)) << failed.err;
    EXPECT_NE(failed.err.find("No space left on device"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1) << failed.err;

    EXPECT_EQ(classify(sandbox.executable(), previousExecutable(), currentExecutable()), c.executable);
    EXPECT_EQ(classify(sandbox.uninstaller(), previousInstaller(), currentInstaller()), c.uninstaller);
    EXPECT_EQ(classify(sandbox.statePath(), sandbox.previousState(), ""), Version::previous)
        << "state.json changed";
    std::printf("[reliability] disk full at %s: %s", c.name, failed.err.c_str());

    // With room again, the next install succeeds over the leftovers.
    ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
    const Outcome next = runInstaller(sandbox.install(CORVANE_INSTALLER_FAKE));
    settleAdopted(5s);
    EXPECT_TRUE(next.exited && next.exitCode == 0) << next.err;
    EXPECT_EQ(classify(sandbox.executable(), previousExecutable(), currentExecutable()), Version::current);
    EXPECT_EQ(classify(sandbox.uninstaller(), previousInstaller(), currentInstaller()), Version::current);
    EXPECT_TRUE(keepsAgentMembers(corvane::testing::readFile(sandbox.statePath()), sandbox.previousState()));
    EXPECT_EQ(sandbox.leftoverTemporaries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFull, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiskFullCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::reliability
