/*
 * Checks the two steps that keep a folder private to its owner: creating it with mode 0700, and
 * later tightening a folder and the files directly in it that have been opened up. The tests work
 * on real files and read the modes back. Tightening also returns the paths it changed, so both the
 * modes and that list are verified.
 */
#include "common/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "scoped_umask.h"
#include "test_env.h"

namespace corvane::files {
namespace {

using corvane::testing::exists;
using corvane::testing::fileMode;
using corvane::testing::ScopedUmask;
using corvane::testing::TempDir;
using corvane::testing::writeFile;

// Every case runs under umask 000, where anything left to the umask would
// come out open to everyone.
class PrivateDir : public ::testing::Test {
protected:
    TempDir dir;

private:
    // Declared after dir, so the temporary folder is made before the umask is cleared, and this
    // member is destroyed before that folder.
    ScopedUmask mask_{0};
};

TEST_F(PrivateDir, MakesTheFolderOwnerOnlyUnderAnOpenUmask) {
    const std::string folder = dir / "config/Corvane";
    // A true result here means failure, the opposite of tightenPrivateDir, whose result is true on
    // success.
    ASSERT_FALSE(makePrivateDir(folder));
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(dir / "config"), 0700u);
    // Once made, it is left as it is: opening it up again is the user's call
    // until the agent's start tightens it.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    ASSERT_FALSE(makePrivateDir(folder));
    EXPECT_EQ(fileMode(folder), 0750u);
}

TEST_F(PrivateDir, TightensWhatWasOpenedUpAndSaysWhat) {
    struct Entry {
        const char* name;
        mode_t mode;
        mode_t expected;
        // Whether the path must appear in the returned list. The -wal row already has 0600, so it
        // must not be reported.
        bool changed;
    };
    const Entry entries[] = {
        {"state.json", 0644, 0600, true},
        {"history.sqlite3", 0666, 0600, true},
        {"history.sqlite3-wal", 0600, 0600, false},
        {"state.json.invalid-20260101T000000Z", 0604, 0600, true},
    };
    const std::string folder = dir / "Corvane";
    corvane::testing::makeDirs(folder, 0755);
    // The explicit chmod fixes the starting mode whatever the helper did when creating the folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    for (const Entry& e : entries) {
        writeFile(folder + "/" + e.name, "x", e.mode);
        ASSERT_EQ(::chmod((folder + "/" + e.name).c_str(), e.mode), 0);
    }
    // A link to a file elsewhere and a sub-folder are not ours to change.
    writeFile(dir / "elsewhere", "y", 0644);
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
    // chmod follows links, so a change made through this one would show up in the mode of
    // elsewhere.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (folder + "/link").c_str()), 0);
    corvane::testing::makeDirs(folder + "/sub", 0755);
    ASSERT_EQ(::chmod((folder + "/sub").c_str(), 0755), 0);

    const auto changed = tightenPrivateDir(folder);
    ASSERT_TRUE(changed) << changed.error().text();

    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_NE(std::find(changed->begin(), changed->end(), folder), changed->end());
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::string path = folder + "/" + e.name;
        EXPECT_EQ(fileMode(path), e.expected);
        EXPECT_EQ(std::find(changed->begin(), changed->end(), path) != changed->end(), e.changed);
    }
    EXPECT_EQ(fileMode(dir / "elsewhere"), 0644u);
    EXPECT_EQ(fileMode(folder + "/sub"), 0755u);
    // Four is the folder itself plus the three files marked as changed; the link and the
    // sub-folder add nothing.
    EXPECT_EQ(changed->size(), 4u);

    // A second pass finds nothing left to change.
    const auto again = tightenPrivateDir(folder);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(PrivateDir, AMissingFolderIsNothingToTighten) {
    // A folder that does not exist counts as success with an empty list, and the call must not
    // create it.
    const auto changed = tightenPrivateDir(dir / "absent");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->empty());
    EXPECT_FALSE(exists(dir / "absent"));
}

TEST_F(PrivateDir, ALinkInPlaceOfTheFolderIsLeftAlone) {
    corvane::testing::makeDirs(dir / "real", 0755);
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "Corvane").c_str()), 0);
    const auto changed = tightenPrivateDir(dir / "Corvane");
    // The link makes the call fail, and the target keeping 0755 shows that the link was not
    // followed before the failure.
    EXPECT_FALSE(changed);
    EXPECT_EQ(fileMode(dir / "real"), 0755u);
}

}  // namespace
}  // namespace corvane::files
