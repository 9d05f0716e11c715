#include "common/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/files.h"
#include "scoped_umask.h"
#include "test_env.h"

namespace corvane::files {
namespace {

using corvane::testing::exists;
using corvane::testing::fileMode;
using corvane::testing::readFile;
using corvane::testing::ScopedUmask;
using corvane::testing::TempDir;
using corvane::testing::writeFile;

// Runs the test body under a known file-creation mask.
class AtomicWrite : public ::testing::Test {
protected:
    TempDir dir;

private:
    ScopedUmask mask_{022};
};

TEST_F(AtomicWrite, ReplacesTheTargetInOneStepAndKeepsReadersWhole) {
    const std::string target = dir / "app";
    writeFile(target, "old content", 0600);
    // A reader holding the old file keeps seeing the old bytes: the target's
    // folder entry is replaced, the old file is never written to.
    const int reader = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ::stat(target.c_str(), &before);

    ASSERT_FALSE(writeAtomic(target, "new content", 0755));

    EXPECT_EQ(readFile(target), "new content");
    EXPECT_FALSE(exists(target + ".new"));
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
    // A newly created ".new" file takes the requested mode, not the old one.
    EXPECT_EQ(fileMode(target), 0755u);
    char buffer[32] = {};
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 11);
    EXPECT_STREQ(buffer, "old content");
    ::close(reader);
}

TEST_F(AtomicWrite, ReplacesALeftoverNewFileInsteadOfReusingIt) {
    const std::string target = dir / "state.json";
    writeFile(target + ".new", "garbage from an earlier run that was much longer", 0644);
    ASSERT_FALSE(writeAtomic(target, "{}", 0600));
    EXPECT_EQ(readFile(target), "{}");
    // A leftover someone else made could carry their mode (or their
    // ownership): the file is made afresh.
    EXPECT_EQ(fileMode(target), 0600u);
    EXPECT_FALSE(exists(target + ".new"));
}

// Whatever stands at "<target>.new" (a link to another file, a dangling link,
// a link at the target itself) is never written through.
TEST_F(AtomicWrite, PlantedLinksAreNeverWrittenThrough) {
    struct Case {
        const char* name;
        const char* linkAt;  // appended to the target's path
        bool victimExists;
    };
    const Case cases[] = {
        {"link at .new to an existing file", ".new", true},
        {"dangling link at .new", ".new", false},
        {"link at the target itself", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string target = scratch / "state.json";
        const std::string victim = scratch / "victim";
        if (c.victimExists) writeFile(victim, "precious bytes", 0644);
        ASSERT_EQ(::symlink(victim.c_str(), (target + c.linkAt).c_str()), 0);

        const Error err = writeAtomic(target, "{\"state\": 1}", 0600);
        ASSERT_FALSE(err) << err.text();

        EXPECT_EQ(readFile(target), "{\"state\": 1}");
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the target is a file of its own now";
        EXPECT_FALSE(exists(target + ".new"));
        if (c.victimExists) {
            EXPECT_EQ(readFile(victim), "precious bytes");
            EXPECT_EQ(fileMode(victim), 0644u);
        } else {
            EXPECT_FALSE(exists(victim));
        }
    }
}

// The in-place writer of desktop entries and units goes through the same
// beside-then-rename: a link at its path is replaced, not written through.
TEST_F(AtomicWrite, WriteFileReplacesALinkAndKeepsAnExistingFilesMode) {
    struct Case {
        const char* name;
        bool link;            // a link to a victim stands at the path; else a file with mode 0600
        mode_t expectedMode;  // of the path afterwards
    };
    const Case cases[] = {
        {"a link to someone else's file", true, 0644},
        {"an existing file the user made private", false, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string path = scratch / "corvane.desktop";
        const std::string victim = scratch / "victim";
        writeFile(victim, "precious bytes", 0644);
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else {
            writeFile(path, "old entry", 0600);
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        const Error err = files::writeFile(path, "[Desktop Entry]\n", 0644);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(readFile(path), "[Desktop Entry]\n");
        EXPECT_EQ(fileMode(path), c.expectedMode);
        EXPECT_EQ(readFile(victim), "precious bytes");
        EXPECT_FALSE(exists(path + ".new"));
    }
}

TEST_F(AtomicWrite, ExactModeIgnoresTheUmask) {
    struct Case {
        mode_t umask;
        Mode how;
        mode_t expected;
    };
    const Case cases[] = {
        {000, Mode::exact, 0600},
        {0277, Mode::exact, 0600},  // even one that takes the owner's write bit
        {0277, Mode::lessUmask, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
        TempDir scratch;
        ::umask(c.umask);
        const Error err = writeAtomic(scratch / "state.json", "{}", 0600, c.how);
        ::umask(022);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(fileMode(scratch / "state.json"), c.expected);
    }
}

TEST_F(AtomicWrite, ModeIsReducedByTheUmask) {
    ::umask(077);
    ASSERT_FALSE(writeAtomic(dir / "a", "x", 0755));
    EXPECT_EQ(fileMode(dir / "a"), 0700u);
}

TEST_F(AtomicWrite, FailedRenameLeavesNoNewFile) {
    const std::string target = dir / "folder";
    corvane::testing::makeDirs(target + "/child");
    const Error err = writeAtomic(target, "data", 0644);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(std::errc::is_a_directory)) << err.text();
    EXPECT_FALSE(exists(target + ".new"));
    EXPECT_TRUE(exists(target + "/child"));
}

TEST_F(AtomicWrite, FailedOpenReportsThePlatformError) {
    const Error err = writeAtomic(dir / "missing/app", "data", 0644);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(std::errc::no_such_file_or_directory));
    EXPECT_NE(err.text().find("missing/app.new"), std::string::npos) << err.text();
}

TEST_F(AtomicWrite, ReplacesARunningExecutable) {
    const std::string target = dir / "running";
    writeFile(target, "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(target.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Error err = writeAtomic(target, "#!/bin/sh\nexit 0\n", 0755);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(target), "#!/bin/sh\nexit 0\n");
}

TEST_F(AtomicWrite, CopiesFromAnOpenFile) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    writeFile(dir / "source", big, 0644);
    const int fd = ::open((dir / "source").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const Error err = writeAtomicFromFile(dir / "copy", fd, 0755);
    ::close(fd);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(dir / "copy"), big);
    EXPECT_EQ(fileMode(dir / "copy"), 0755u);
}

}  // namespace
}  // namespace corvane::files
