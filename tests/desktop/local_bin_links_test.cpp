/*
 * Exercises the two command links in ~/.local/bin, one for the monitor and one for the
 * uninstaller, as they are created, replaced and removed. The tests use no return value; each
 * outcome is read from the file system through link targets, folder modes and full listings of
 * names. The work is best effort: a name that cannot be replaced stays as it is and does not hold
 * up the other link, and without a usable home nothing is touched.
 */
#include "installer/local_bin_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "scoped_umask.h"
#include "test_env.h"
#include "working_dir.h"

namespace corvane::installer {
namespace {

using namespace corvane::testing;

class LocalBinLinksTest : public IsolatedHomeTest {
protected:
    // The mode checks on newly made folders depend on this umask: 0777 less 022 is 0755.
    ScopedUmask mask_{022};
    std::string binDir() const { return home() + "/.local/bin"; }
};

TEST_F(LocalBinLinksTest, LinksHoldTheTargetsVerbatim) {
    // Neither target exists, and neither is cleaned or made absolute.
    ensureLocalBinLinks("/opt//corvane/../app/corvane-monitor", "relative/uninstall-corvane");
    // Neither folder exists before the call, so both levels have to be created on the way, each
    // with this mode.
    EXPECT_EQ(fileMode(binDir()), 0755);
    EXPECT_EQ(fileMode(home() + "/.local"), 0755);
    EXPECT_EQ(linkTarget(binDir() + "/corvane-monitor"), "/opt//corvane/../app/corvane-monitor");
    // A relative target is stored as given, so the system resolves it from the folder that holds
    // the link, not from the caller's working folder.
    EXPECT_EQ(linkTarget(binDir() + "/uninstall-corvane"), "relative/uninstall-corvane");
}

TEST_F(LocalBinLinksTest, ReplacesWhateverHoldsTheNameUnlessItIsAFullFolder) {
    const struct {
        const char* label;
        // Lambdas without captures convert to this plain function pointer, which lets each row
        // carry its own set-up step.
        void (*prepare)(const std::string& path);
        bool replaced;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true},
        {"old link", [](const std::string& p) { EXPECT_EQ(::symlink("/old/target", p.c_str()), 0); }, true},
        {"plain file", [](const std::string& p) { writeFile(p, "user's script", 0755); }, true},
        {"empty folder", [](const std::string& p) { makeDirs(p); }, true},
        {"non-empty folder",
         [](const std::string& p) {
             // A folder with contents is the one occupant that must be left alone, since replacing
             // it would destroy what it holds.
             makeDirs(p);
             writeFile(p + "/keep", "data");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeDirs(binDir());
        c.prepare(binDir() + "/corvane-monitor");
        c.prepare(binDir() + "/uninstall-corvane");
        ensureLocalBinLinks("/new/corvane-monitor", "/new/uninstall-corvane");
        for (const char* name : {"corvane-monitor", "uninstall-corvane"}) {
            SCOPED_TRACE(name);
            const std::string path = binDir() + "/" + name;
            if (c.replaced) {
                EXPECT_EQ(linkTarget(path), std::string("/new/") + name);
            } else {
                EXPECT_FALSE(isLink(path));
                EXPECT_EQ(readFile(path + "/keep"), "data");
            }
        }
        // The full listing also shows that replacing a name leaves no helper file behind.
        EXPECT_EQ(entryNames(binDir()), (std::set<std::string>{"corvane-monitor", "uninstall-corvane"}));
        // Without this, the links or the full folder of one round would be the occupants met by
        // the next.
        std::filesystem::remove_all(binDir());
    }
}

TEST_F(LocalBinLinksTest, OneFullFolderDoesNotStopTheOtherLink) {
    // Only one name is blocked here. The table above blocks both at once, so it cannot show that
    // the other link is still made.
    makeDirs(binDir() + "/uninstall-corvane");
    writeFile(binDir() + "/uninstall-corvane/keep", "data");
    ensureLocalBinLinks("/new/corvane-monitor", "/new/uninstall-corvane");
    EXPECT_EQ(linkTarget(binDir() + "/corvane-monitor"), "/new/corvane-monitor");
    EXPECT_EQ(readFile(binDir() + "/uninstall-corvane/keep"), "data");
}

TEST_F(LocalBinLinksTest, CommandFolderTakenByAFileMeansNoLinks) {
    makeDirs(home() + "/.local");
    // The file sits at the path of the command folder itself. It must be neither replaced nor
    // written to, and nothing may appear beside it.
    writeFile(binDir(), "not a folder");
    ensureLocalBinLinks("/a", "/b");
    EXPECT_EQ(readFile(binDir()), "not a folder");
    EXPECT_EQ(entryNames(home() + "/.local"), std::set<std::string>{"bin"});
}

TEST_F(LocalBinLinksTest, WithoutUsableHomeNothingHappens) {
    // A blank HOME must not put links below the working folder.
    const std::string cwd = root() / "cwd";
    makeDirs(cwd);
    // An empty working folder makes a stray relative path visible: a HOME of two blanks taken as a
    // path would create a folder of that name here.
    ScopedWorkingDir inCwd(cwd);
    ASSERT_TRUE(inCwd.entered());
    // The null pointer stands for an unset HOME. The list type is spelled out because string
    // literals and nullptr have no common type to deduce.
    for (const char* value : std::initializer_list<const char*>{"", "  ", nullptr}) {
        SCOPED_TRACE(value == nullptr ? "HOME unset" : std::string("HOME \"") + value + "\"");
        if (value == nullptr) {
            env().unset("HOME");
        } else {
            env().set("HOME", value);
        }
        ensureLocalBinLinks("/a", "/b");
    }
    EXPECT_TRUE(inCwd.leave());
    EXPECT_TRUE(entryNames(cwd).empty());
    EXPECT_TRUE(entryNames(home()).empty());
}

TEST_F(LocalBinLinksTest, RemovalTakesBothNamesWhateverTheyAre) {
    makeDirs(binDir());
    const std::string outside = root() / "target";
    writeFile(outside, "target stays");
    // One name is a plain file and the other a link, so removal has to go by name and not by kind.
    writeFile(binDir() + "/uninstall-corvane", "plain file");
    writeFile(binDir() + "/other-tool", "keep", 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (binDir() + "/corvane-monitor").c_str()), 0);

    removeLocalBinLinks();
    EXPECT_EQ(entryNames(binDir()), std::set<std::string>{"other-tool"});
    // Removing a link must take the link itself and never reach its target.
    EXPECT_EQ(readFile(outside), "target stays");
    removeLocalBinLinks();  // nothing left: no harm
    EXPECT_TRUE(exists(binDir()));
}

TEST_F(LocalBinLinksTest, RemovalWithoutUsableHomeDoesNothing) {
    // The links are made once, while HOME is valid, and shared by all rounds, since no round may
    // remove them.
    ensureLocalBinLinks("/a", "/b");
    for (const char* value : std::initializer_list<const char*>{"", " \t", nullptr}) {
        SCOPED_TRACE(value == nullptr ? "HOME unset" : std::string("HOME \"") + value + "\"");
        if (value == nullptr) {
            env().unset("HOME");
        } else {
            env().set("HOME", value);
        }
        removeLocalBinLinks();
        EXPECT_EQ(entryNames(binDir()), (std::set<std::string>{"corvane-monitor", "uninstall-corvane"}));
    }
}

}  // namespace
}  // namespace corvane::installer
