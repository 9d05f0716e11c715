/*
 * Checks the cleanup of an installation left under the former name: its menu entry, its desktop
 * shortcut, its command link and its program folder. A helper plants these among files that must
 * survive, the cleanup runs, and the listing of the whole home folder is compared with an exact
 * set. That way a leftover, a lost neighbour and a newly created path all fail alike. Further
 * tests move the desktop folder, unset HOME, or start with nothing to clean.
 */
#include "installer/legacy_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_env.h"

namespace corvane::installer {
namespace {

using namespace corvane::testing;

// Every path below `dir`, relative to it, links not followed.
std::set<std::string> tree(const std::string& dir) {
    // Errors end the walk without a throw: the paths gathered so far are returned, or an empty set
    // if the folder could not be opened. An empty result therefore does not prove that the folder
    // exists.
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        paths.insert(std::filesystem::relative(it->path(), dir).string());
    }
    return paths;
}

// Planting is left to each test and not done in a set-up step, because the desktop folder differs
// between tests and one of them must start without any old files.
class LegacyCleanupTest : public IsolatedHomeTest {
protected:
    // What an installation under the former name left behind, next to
    // things of ours and the user's that must stay.
    void plantLegacyInstallation(const std::string& desktopFolder) {
        makeDirs(home() + "/.local/share/applications");
        writeFile(home() + "/.local/share/applications/lumoret-monitor.desktop", "old");
        writeFile(home() + "/.local/share/applications/corvane-monitor.desktop", "ours");
        makeDirs(home() + "/" + desktopFolder);
        writeFile(home() + "/" + desktopFolder + "/lumoret-monitor.desktop", "old");
        writeFile(home() + "/" + desktopFolder + "/notes.txt", "user's");
        makeDirs(home() + "/.local/bin");
        // The target is written only further down, which is fine since a symbolic link can be made
        // before its target exists. A failed ASSERT leaves this helper alone; the calling test
        // goes on.
        ASSERT_EQ(::symlink(legacyExe().c_str(), (home() + "/.local/bin/lumoret-monitor").c_str()), 0);
        writeFile(home() + "/.local/bin/other-tool", "user's", 0755);
        // The nested folder with a file in it means the program folder cannot go without a
        // recursive removal.
        makeDirs(home() + "/.local/share/lumoret-monitor/sub");
        writeFile(legacyExe(), "old", 0755);
        writeFile(home() + "/.local/share/lumoret-monitor/sub/data", "old");
        // A link inside the folder must be removed, not followed.
        writeFile(root() / "outside", "user's");
        ASSERT_EQ(
            ::symlink((root() / "outside").c_str(), (home() + "/.local/share/lumoret-monitor/link").c_str()),
            0);
    }
    std::string legacyExe() const { return home() + "/.local/share/lumoret-monitor/lumoret-monitor"; }
};

TEST_F(LegacyCleanupTest, RemovesTheFourItemsAndNothingElse) {
    plantLegacyInstallation("Desktop");
    removeLegacyLinuxInstallation();
    // Folders that held an old item stay, including .local/bin and the desktop folder; only the
    // program folder itself is removed as a folder.
    EXPECT_EQ(tree(home()), (std::set<std::string>{
                                ".local",
                                ".local/bin",
                                ".local/bin/other-tool",
                                ".local/share",
                                ".local/share/applications",
                                ".local/share/applications/corvane-monitor.desktop",
                                "Desktop",
                                "Desktop/notes.txt",
                            }));
    EXPECT_EQ(readFile(root() / "outside"), "user's");
}

TEST_F(LegacyCleanupTest, DesktopShortcutIsLookedForInTheFolderResolvedNow) {
    makeDirs(home() + "/.config");
    // The folder name has blanks and a two-byte UTF-8 letter, so the value has to be read up to
    // its closing quote and not to the first space.
    writeFile(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\xC3\x81rea de Trabalho\"\n");
    plantLegacyInstallation("\xC3\x81rea de Trabalho");
    makeDirs(home() + "/Desktop");
    // The usual Desktop folder holds a file of the old name too. It must survive, which shows that
    // this folder is not searched in addition once the configuration names another.
    writeFile(home() + "/Desktop/lumoret-monitor.desktop", "elsewhere");

    removeLegacyLinuxInstallation();
    EXPECT_FALSE(exists(home() + "/\xC3\x81rea de Trabalho/lumoret-monitor.desktop"));
    EXPECT_TRUE(exists(home() + "/Desktop/lumoret-monitor.desktop"));
}

TEST_F(LegacyCleanupTest, WithoutHomeOnlyTheFolderInTheTemporaryFolderGoes) {
    plantLegacyInstallation("Desktop");
    // The listing is taken while the old items are in place; after the cleanup it must be
    // identical, so not one of them may be touched without HOME.
    const std::set<std::string> before = tree(home());
    // With HOME unset the program folder is looked for below the temporary folder, and it goes
    // with all its contents while its neighbour stays.
    makeDirs(tmp() + "/lumoret-monitor/sub");
    writeFile(tmp() + "/lumoret-monitor/sub/data", "old");
    writeFile(tmp() + "/other", "keep");

    env().unset("HOME");
    removeLegacyLinuxInstallation();
    EXPECT_EQ(tree(home()), before);
    EXPECT_EQ(tree(tmp()), std::set<std::string>{"other"});
}

TEST_F(LegacyCleanupTest, NothingToCleanChangesNothing) {
    makeDirs(home() + "/Desktop");
    writeFile(home() + "/Desktop/notes.txt", "user's");
    removeLegacyLinuxInstallation();
    // The exact set also shows that the cleanup does not create the folders it looks into, such as
    // .local/bin.
    EXPECT_EQ(tree(home()), (std::set<std::string>{"Desktop", "Desktop/notes.txt"}));
    EXPECT_TRUE(tree(tmp()).empty());
}

}  // namespace
}  // namespace corvane::installer
