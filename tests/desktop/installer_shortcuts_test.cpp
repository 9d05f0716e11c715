/*
 * Runs the installer's creation and removal of shortcuts in an isolated home folder and reads back
 * the two files involved, the menu entry and the copy on the desktop. Creation has two stages: the
 * general shortcut operation writes both files, then the installer rewrites the menu entry so that
 * it ends with the uninstall action, while the desktop copy stays plain. Removal works out its
 * folders again from the environment, so some tests change HOME or the XDG settings between the
 * two calls.
 */
#include "installer/desktop_shortcuts.h"

#include <gtest/gtest.h>

#include <string>

#include "expected_entry.h"
#include "fake_program.h"
#include "installer/layout.h"
#include "system/desktop_entry.h"
#include "scoped_umask.h"
#include "test_env.h"

namespace corvane::installer {
namespace {

using namespace corvane::testing;

// The menu entry and the desktop copy share this file name and differ only in their folder.
constexpr const char* kEntryName = "corvane-monitor.desktop";

class InstallerShortcutsTest : public IsolatedHomeTest {
protected:
    // Pins the umask so that the 0755 checks hold whatever umask the test run was started with.
    ScopedUmask mask_{022};

    // This stays below the home folder even when XDG_DATA_HOME moves the installation folder
    // elsewhere. The path does not depend on the current value of HOME, so it can still be checked
    // after a test unsets that variable.
    std::string menuEntry() const { return home() + "/.local/share/applications/" + kEntryName; }
    std::string desktopCopy() const { return home() + "/Desktop/" + kEntryName; }
};

TEST_F(InstallerShortcutsTest, MenuEntryAlwaysCarriesTheUninstallAction) {
    // Nothing installed yet: the general operation leaves the action out,
    // the installer's rewrite adds it.
    writeFakeProgram(bin(), "gio");
    ASSERT_FALSE(createLinuxDesktopShortcuts().failed());

    const std::string dir = home() + "/.local/share/corvane-monitor";
    const std::string plain = plainEntry("Corvane Monitor", inQuotes(dir + "/corvane-monitor") + " --tray",
                                         kDefaultComment, dir + "/corvane.png");
    EXPECT_EQ(readFile(menuEntry()), plain + uninstallAction(inQuotes(dir + "/uninstall-corvane")));
    EXPECT_EQ(readFile(desktopCopy()), plain);
    EXPECT_EQ(fileMode(menuEntry()), 0755);
    EXPECT_EQ(fileMode(desktopCopy()), 0755);
    // Exactly one call is expected, and it names the desktop copy: rewriting the menu entry must
    // not start gio again.
    EXPECT_EQ(readInvocations(bin(), "gio"),
              (std::vector<std::vector<std::string>>{{"set", desktopCopy(), "metadata::trusted", "true"}}));
}

TEST_F(InstallerShortcutsTest, RewriteQuotesPathsWithoutEscaping) {
    const std::string dataHome = root() / "da\"ta\\x";
    env().set("XDG_DATA_HOME", dataHome);
    makeDirs(dataHome + "/corvane-monitor");
    // With the uninstaller in place the general operation already writes the action. The expected
    // text holds it once, so the rewrite has to replace the file's content and not append to it.
    writeFile(dataHome + "/corvane-monitor/uninstall-corvane", "x", 0755);
    ASSERT_FALSE(createLinuxDesktopShortcuts().failed());

    const std::string dir = dataHome + "/corvane-monitor";
    // This is the same folder as `dir` in its escaped form: da"ta\x becomes da\"ta\\x on the
    // desktop copy's Exec line, while its Icon line carries the raw path.
    const std::string escapedDir = root().path() + "/da\\\"ta\\\\x/corvane-monitor";
    EXPECT_EQ(readFile(menuEntry()),
              plainEntry("Corvane Monitor", inQuotes(dir + "/corvane-monitor") + " --tray", kDefaultComment,
                         dir + "/corvane.png") +
                  uninstallAction(inQuotes(dir + "/uninstall-corvane")));
    EXPECT_EQ(readFile(desktopCopy()),
              plainEntry("Corvane Monitor", inQuotes(escapedDir + "/corvane-monitor") + " --tray",
                         kDefaultComment, dir + "/corvane.png"));
}

TEST_F(InstallerShortcutsTest, PassesTheGeneralOperationsErrorUnchanged) {
    makeDirs(home() + "/.local/share");
    writeFile(home() + "/.local/share/applications", "in the way");
    const Error err = createLinuxDesktopShortcuts();
    EXPECT_TRUE(err.text().starts_with("criar pasta de aplicativos: ")) << err.text();
    // The text names the step that failed, and the error code is kept beside it, so a caller can
    // test the cause without parsing the message.
    EXPECT_TRUE(err.is(std::errc::not_a_directory));

    // The file in the way is still there, but the home folder is looked up first, so that message
    // is the one returned.
    env().unset("HOME");
    EXPECT_EQ(createLinuxDesktopShortcuts().text(), "localizar pasta do usuario: $HOME is not defined");
}

TEST_F(InstallerShortcutsTest, RemovalTakesBothFilesAndLeavesFolders) {
    ASSERT_FALSE(createLinuxDesktopShortcuts().failed());
    // A neighbour with the same extension shows that removal goes by the exact name, not by a
    // pattern.
    writeFile(home() + "/Desktop/other.desktop", "keep");
    removeLinuxDesktopShortcuts();
    EXPECT_FALSE(exists(menuEntry()));
    EXPECT_FALSE(exists(desktopCopy()));
    EXPECT_TRUE(exists(home() + "/.local/share/applications"));
    EXPECT_EQ(readFile(home() + "/Desktop/other.desktop"), "keep");
    removeLinuxDesktopShortcuts();  // nothing left: no harm
}

TEST_F(InstallerShortcutsTest, RemovalLooksOnlyInTheDesktopFolderResolvedNow) {
    ASSERT_FALSE(createLinuxDesktopShortcuts().failed());
    // The desktop folder moves to Mesa after creation. The copy made in Desktop is then out of
    // reach and stays, while the file of that name in Mesa goes even though creation never put it
    // there.
    env().set("XDG_CONFIG_HOME", root() / "cfg");
    makeDirs(root() / "cfg");
    writeFile(root() / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
    makeDirs(home() + "/Mesa");
    writeFile(home() + "/Mesa/" + kEntryName, "x");

    removeLinuxDesktopShortcuts();
    EXPECT_FALSE(exists(menuEntry()));
    EXPECT_FALSE(exists(home() + "/Mesa/" + kEntryName));
    EXPECT_TRUE(exists(desktopCopy()));
}

TEST_F(InstallerShortcutsTest, RemovalWithoutUsableHomeDoesNothing) {
    ASSERT_FALSE(createLinuxDesktopShortcuts().failed());
    // One set of files serves all three states of HOME, since none of them may remove anything; an
    // empty or blank value counts the same as an unset one.
    for (const char* value : {"", " \t"}) {
        SCOPED_TRACE(std::string("HOME \"") + value + "\"");
        env().set("HOME", value);
        removeLinuxDesktopShortcuts();
        EXPECT_TRUE(exists(menuEntry()));
        EXPECT_TRUE(exists(desktopCopy()));
    }
    env().unset("HOME");
    removeLinuxDesktopShortcuts();
    EXPECT_TRUE(exists(menuEntry()));
    EXPECT_TRUE(exists(desktopCopy()));
}

}  // namespace
}  // namespace corvane::installer
