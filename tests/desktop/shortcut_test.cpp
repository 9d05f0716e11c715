/*
 * Drives CreateDesktopShortcut from its argument checks to the files on disk. The name, the target
 * and the home folder are checked in that order; then the menu entry is written, then the desktop
 * copy, and last gio is run to mark that copy as trusted. A failure up to and including the menu
 * entry is returned as an error, while later ones still count as success. Most tests read the
 * files back, and a fake gio records its calls. The last test calls createLinuxShortcutsInHome
 * directly, with its folders passed as arguments.
 */
#include "system/shortcut.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "expected_entry.h"
#include "fake_program.h"
#include "scoped_umask.h"
#include "test_env.h"
#include "working_dir.h"

namespace corvane::system {
namespace {

using namespace corvane::testing;

// The file name is fixed and does not follow the display name: a shortcut called "Meu Monitor" is
// still stored under this one.
constexpr const char* kEntryName = "corvane-monitor.desktop";

// What sits beside a shortcut's target under a given name.
enum class Beside { nothing, file, folder, linkToFile, danglingLink };

class CreateDesktopShortcutTest : public IsolatedHomeTest {
protected:
    // Files and folders are both expected as 0755, and this umask keeps that independent of the
    // environment the tests run in.
    ScopedUmask mask_{022};

    std::string menuEntry() const { return home() + "/.local/share/applications/" + kEntryName; }
    std::string desktopCopy() const { return home() + "/Desktop/" + kEntryName; }
    // An installation folder with the monitor and, optionally, beside it.
    std::string appDir() const { return root() / "app"; }
    // No test creates this file. Creation succeeds all the same, so the target has to be an
    // absolute path but need not exist.
    std::string target() const { return appDir() + "/corvane-monitor"; }
};

TEST_F(CreateDesktopShortcutTest, RefusesInvalidRequestsWithoutWritingAnything) {
    // Rows with more than one fault pin the order of the checks: "a/b" with a relative target and
    // no HOME reports the name, and "x" with no HOME reports the target. The listed characters are
    // refused even though the name goes into the Name line and not into the file name.
    const struct {
        const char* label;
        std::string name;
        std::string target;
        std::optional<std::string> home;  // nullopt: HOME unset
        std::string message;
    } cases[] = {
        {"empty name", "", "/opt/x", "HOME", "nome de atalho invalido"},
        {"blank name", " \t\xC2\xA0", "/opt/x", "HOME", "nome de atalho invalido"},
        {"slash", "Corvane/Monitor", "/opt/x", "HOME", "nome de atalho invalido"},
        {"backslash", "Corvane\\Monitor", "/opt/x", "HOME", "nome de atalho invalido"},
        {"colon", "Corvane: Monitor", "/opt/x", "HOME", "nome de atalho invalido"},
        {"asterisk", "Corvane*", "/opt/x", "HOME", "nome de atalho invalido"},
        {"question mark", "Corvane?", "/opt/x", "HOME", "nome de atalho invalido"},
        {"double quote", "\"Corvane\"", "/opt/x", "HOME", "nome de atalho invalido"},
        {"less-than", "Corvane<", "/opt/x", "HOME", "nome de atalho invalido"},
        {"greater-than", "Corvane>", "/opt/x", "HOME", "nome de atalho invalido"},
        {"vertical bar", "Corvane|Monitor", "/opt/x", "HOME", "nome de atalho invalido"},
        {"name checked before target", "a/b", "relative", std::nullopt, "nome de atalho invalido"},
        {"empty target", "Corvane Monitor", "", "HOME", "destino de atalho invalido"},
        {"blank target", "Corvane Monitor", " \n ", "HOME", "destino de atalho invalido"},
        {"relative target", "Corvane Monitor", "bin/corvane-monitor", "HOME", "destino de atalho invalido"},
        {"target relative to the home folder", "Corvane Monitor", "~/corvane-monitor", "HOME",
         "destino de atalho invalido"},
        {"target checked before home", "Corvane Monitor", "x", std::nullopt, "destino de atalho invalido"},
        {"HOME unset", "Corvane Monitor", "/opt/x", std::nullopt,
         "localizar pasta do usuario: $HOME is not defined"},
        {"HOME empty", "Corvane Monitor", "/opt/x", "", "localizar pasta do usuario: $HOME is not defined"},
        {"HOME blank", "Corvane Monitor", "/opt/x", " \t",
         "localizar pasta do usuario: $HOME is not defined"},
    };
    // A blank HOME must not send the files below the working folder.
    const std::string cwd = root() / "cwd";
    makeDirs(cwd);
    ScopedWorkingDir inCwd(cwd);
    ASSERT_TRUE(inCwd.entered());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.home) {
            env().unset("HOME");
        } else {
            // The word HOME in a row is a marker for the test's own home folder; other text, such
            // as the empty or blank value, is set as it stands.
            env().set("HOME", *c.home == "HOME" ? home() : *c.home);
        }
        const Error err = CreateDesktopShortcut(c.name, c.target, "d", "");
        EXPECT_TRUE(err.failed());
        EXPECT_EQ(err.text(), c.message);
        // This is checked in every round because a refused request must not leave so much as an
        // empty folder behind.
        EXPECT_FALSE(exists(home() + "/.local"));
        EXPECT_FALSE(exists(home() + "/Desktop"));
    }
    EXPECT_TRUE(inCwd.leave());
    // A HOME of blank and tab taken as a path would be relative and create a folder of that very
    // name here; an empty one could lead to .local directly below the working folder.
    EXPECT_FALSE(exists(cwd + "/ \t"));
    EXPECT_FALSE(exists(cwd + "/.local"));
}

TEST_F(CreateDesktopShortcutTest, WritesTrimmedNameAndTargetIntoBothFiles) {
    makeDirs(appDir());
    // The target has to be trimmed before it is quoted. In the other order its blanks and line
    // break would end up inside the quotes of the Exec line.
    ASSERT_FALSE(CreateDesktopShortcut("  Meu Monitor \t", "  " + target() + "\n",
                                       "  Descri\xC3\xA7\xC3\xA3o\n", "  /icons/m.png  ")
                     .failed());
    const std::string expected =
        plainEntry("Meu Monitor", inQuotes(target()) + " --tray", "Descri\xC3\xA7\xC3\xA3o", "/icons/m.png");
    EXPECT_EQ(readFile(menuEntry()), expected);
    EXPECT_EQ(readFile(desktopCopy()), expected);
    EXPECT_EQ(fileMode(menuEntry()), 0755);
    EXPECT_EQ(fileMode(desktopCopy()), 0755);
    // The call creates these folders itself, the parents included, so their modes are part of its
    // result.
    EXPECT_EQ(fileMode(home() + "/.local/share/applications"), 0755);
    EXPECT_EQ(fileMode(home() + "/.local"), 0755);
    EXPECT_EQ(fileMode(home() + "/Desktop"), 0755);
}

TEST_F(CreateDesktopShortcutTest, UninstallActionOnlyWhenTheUninstallerFileSitsBesideTheTarget) {
    const struct {
        const char* label;
        Beside uninstaller;
        bool action;
    } cases[] = {
        {"no uninstaller", Beside::nothing, false},
        {"uninstaller file", Beside::file, true},
        {"folder of that name", Beside::folder, false},
        {"link to a file", Beside::linkToFile, true},
        {"dangling link", Beside::danglingLink, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder with a quote and a backslash shows the escaping of both Exec lines.
        const TempDir scratch;
        // Each row gets a fresh folder, so an uninstaller planted for one row cannot be found by
        // the next.
        const std::string dir = scratch / "a\"b\\c";
        const std::string app = dir + "/corvane-monitor";
        const std::string uninstaller = dir + "/uninstall-corvane";
        makeDirs(dir);
        switch (c.uninstaller) {
            case Beside::nothing: break;
            case Beside::file: writeFile(uninstaller, "x", 0755); break;
            case Beside::folder: makeDirs(uninstaller); break;
            // Links are followed when looking for the uninstaller: what counts is that a file is
            // found at the end, so this case yields the action and a dangling link does not.
            case Beside::linkToFile:
                writeFile(scratch / "real", "x", 0755);
                ASSERT_EQ(::symlink((scratch / "real").c_str(), uninstaller.c_str()), 0);
                break;
            case Beside::danglingLink:
                ASSERT_EQ(::symlink((scratch / "gone").c_str(), uninstaller.c_str()), 0);
                break;
        }
        ASSERT_FALSE(CreateDesktopShortcut("Corvane Monitor", app, kDefaultComment, "/i.png").failed());

        // The folder a"b\c appears as a\"b\\c on the Exec lines, for the monitor and the
        // uninstaller alike.
        const std::string escapedDir = scratch.path() + "/a\\\"b\\\\c";
        const std::string plain =
            plainEntry("Corvane Monitor", inQuotes(escapedDir + "/corvane-monitor") + " --tray",
                       kDefaultComment, "/i.png");
        const std::string action = uninstallAction(inQuotes(escapedDir + "/uninstall-corvane"));
        // The menu entry is the same file in every round. The row with a folder follows one that
        // wrote the action, so this also shows that a rewrite drops the action once it no longer
        // applies.
        EXPECT_EQ(readFile(menuEntry()), c.action ? plain + action : plain);
        EXPECT_EQ(readFile(desktopCopy()), plain);
    }
}

TEST_F(CreateDesktopShortcutTest, IconFallsBackToTheBundledFileThenToTheIconName) {
    const struct {
        const char* label;
        std::string iconPath;
        Beside bundled;
        std::string expected;  // "@" stands for the target's folder
    } cases[] = {
        {"given icon wins", "/icons/x.png", Beside::file, "/icons/x.png"},
        {"icon name given", "corvane", Beside::nothing, "corvane"},
        {"blank icon, bundled file", " \t", Beside::file, "@/corvane.png"},
        {"empty icon, any object of that name", "", Beside::folder, "@/corvane.png"},
        {"empty icon, nothing bundled", "", Beside::nothing, "corvane-monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder per row keeps the bundled icon of one row from being picked up by the next.
        const TempDir scratch;
        const std::string icon = scratch / "corvane.png";
        if (c.bundled == Beside::file) writeFile(icon, "png");
        // For the icon it is enough that something of that name exists, so even a folder counts.
        // The uninstaller is treated more strictly and must be a file.
        if (c.bundled == Beside::folder) makeDirs(icon);
        ASSERT_FALSE(CreateDesktopShortcut("N", scratch / "corvane-monitor", "", c.iconPath).failed());
        // The marker is cut off and the rest appended to the scratch path: "@/corvane.png" gives
        // that path followed by /corvane.png.
        const std::string expected =
            c.expected.starts_with("@") ? scratch.path() + c.expected.substr(1) : c.expected;
        // The comment was passed empty, so the default text is expected in its place. inQuotes
        // adds no escaping, which is enough as long as the scratch path has no quote or backslash.
        EXPECT_EQ(readFile(menuEntry()), plainEntry("N", inQuotes(scratch / "corvane-monitor") + " --tray",
                                                    kDefaultComment, expected));
    }
}

TEST_F(CreateDesktopShortcutTest, MarksTheDesktopCopyTrustedWithGio) {
    writeFakeProgram(bin(), "gio");
    ASSERT_FALSE(CreateDesktopShortcut("N", target(), "", "").failed());
    const auto calls = readInvocations(bin(), "gio");
    // This has to be an ASSERT: with no recorded call, reading calls[0] below would be out of
    // range.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"set", desktopCopy(), "metadata::trusted", "true"}));
}

TEST_F(CreateDesktopShortcutTest, WaitsForGio) {
    // The fake leaves a mark only after a pause; the call must not return before.
    writeFakeProgram(bin(), "gio", 0, "/bin/sleep 0.3; : > '" + (root() / "gio-done") + "'");
    ASSERT_FALSE(CreateDesktopShortcut("N", target(), "", "").failed());
    // The mark is looked for at once. Any wait before this check would hide a call that returned
    // too early.
    EXPECT_TRUE(exists(root() / "gio-done"));
}

TEST_F(CreateDesktopShortcutTest, SucceedsWhateverGioDoes) {
    const struct {
        const char* label;
        bool present;
        int exitCode;
    } cases[] = {{"gio missing", false, 0}, {"gio failing", true, 3}};
    // The order of the rows matters: a fake program stays in bin() once written, so the case
    // without gio has to come first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.present) writeFakeProgram(bin(), "gio", c.exitCode);
        const Error err = CreateDesktopShortcut("N", target(), "", "");
        EXPECT_FALSE(err.failed()) << err.text();
        EXPECT_TRUE(exists(menuEntry()));
        EXPECT_TRUE(exists(desktopCopy()));
    }
}

TEST_F(CreateDesktopShortcutTest, MenuEntryFailuresAreReportedAndNothingGoesToTheDesktop) {
    writeFakeProgram(bin(), "gio");
    {
        SCOPED_TRACE("menu folder path is a plain file");
        // Only the parent is made as a folder; the next step puts a plain file where the
        // applications folder belongs, so creating that folder fails.
        makeDirs(home() + "/.local/share");
        writeFile(home() + "/.local/share/applications", "in the way");
        const Error err = CreateDesktopShortcut("N", target(), "", "");
        EXPECT_TRUE(err.text().starts_with("criar pasta de aplicativos: ")) << err.text();
        EXPECT_TRUE(err.is(std::errc::not_a_directory)) << err.text();
        // The menu entry comes first, and its failure ends the call before the desktop folder is
        // even created.
        EXPECT_FALSE(exists(home() + "/Desktop"));
        // The file has to go, since the next block needs a real folder at this path.
        ASSERT_EQ(::unlink((home() + "/.local/share/applications").c_str()), 0);
    }
    {
        SCOPED_TRACE("menu entry path is a non-empty folder");
        // This also creates the applications folder, so the folder step now passes and the failure
        // moves on to saving the entry, with a different message.
        makeDirs(menuEntry() + "/inside");
        const Error err = CreateDesktopShortcut("N", target(), "", "");
        EXPECT_TRUE(err.text().starts_with("salvar atalho no menu de aplicativos: ")) << err.text();
        EXPECT_TRUE(err.is(std::errc::is_a_directory)) << err.text();
        EXPECT_FALSE(exists(home() + "/Desktop"));
    }
    // Checked once for both blocks: gio works on the desktop copy, so it has no reason to run when
    // none was written.
    EXPECT_TRUE(readInvocations(bin(), "gio").empty());
}

TEST_F(CreateDesktopShortcutTest, DesktopFailuresStillSucceedWithTheMenuEntry) {
    writeFakeProgram(bin(), "gio");
    {
        SCOPED_TRACE("Desktop is a plain file");
        // The desktop folder cannot be created over this file. The call gives up on the copy,
        // leaves the file's content alone and still reports success.
        writeFile(home() + "/Desktop", "in the way");
        const Error err = CreateDesktopShortcut("N", target(), "", "");
        EXPECT_FALSE(err.failed()) << err.text();
        EXPECT_TRUE(exists(menuEntry()));
        EXPECT_EQ(readFile(home() + "/Desktop"), "in the way");
        // Removed so that the next block can create Desktop as a folder.
        ASSERT_EQ(::unlink((home() + "/Desktop").c_str()), 0);
    }
    {
        SCOPED_TRACE("desktop copy path is a non-empty folder");
        // Here the desktop folder itself is usable, but a folder with contents occupies the name
        // of the copy, so writing the file is what fails.
        makeDirs(desktopCopy() + "/inside");
        const Error err = CreateDesktopShortcut("N", target(), "", "");
        EXPECT_FALSE(err.failed()) << err.text();
        EXPECT_TRUE(exists(menuEntry()));
    }
    // Trust is set only on a copy that was really written, so neither block may lead to a gio
    // call.
    EXPECT_TRUE(readInvocations(bin(), "gio").empty());
}

TEST_F(CreateDesktopShortcutTest, ExistingFilesAreRewrittenAndKeepTheirPermission) {
    makeDirs(home() + "/.local/share/applications");
    // The old content is longer than a new entry, so writing without truncation would leave a tail
    // of x's. Mode 0600 differs from the 0755 of a new file, so a reset of the permission would
    // show as well.
    writeFile(menuEntry(), std::string(5000, 'x'), 0600);
    ASSERT_FALSE(CreateDesktopShortcut("N", target(), "", "").failed());
    // The desktop copy was newly created and serves as the reference. The two texts are equal
    // because no uninstaller sits beside the target, so the menu entry gets no action.
    EXPECT_EQ(readFile(menuEntry()), readFile(desktopCopy()));
    EXPECT_EQ(fileMode(menuEntry()), 0600);
}

TEST_F(CreateDesktopShortcutTest, DesktopFolderComesFromTheConfigurationFolder) {
    const struct {
        const char* label;
        std::optional<std::string> xdgConfigHome;  // "@" stands for the test root
        std::string expectedDesktop;               // below the home folder
    } cases[] = {
        {"XDG_CONFIG_HOME absolute", "@/xdg", "ViaXdg"},
        {"XDG_CONFIG_HOME relative: home's .config", "xdg", "ViaHome"},
        {"XDG_CONFIG_HOME blank: home's .config", " ", "ViaHome"},
        {"XDG_CONFIG_HOME unset: home's .config", std::nullopt, "ViaHome"},
    };
    // The two configuration files name different folders, so the place where the copy lands tells
    // which of them was read.
    makeDirs(root() / "xdg");
    writeFile(root() / "xdg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/ViaXdg\"\n");
    makeDirs(home() + "/.config");
    writeFile(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/ViaHome\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.xdgConfigHome) {
            // "@/xdg" becomes an absolute path below the test root, while "xdg" is set as it is
            // and has to be ignored for being relative, although a folder of that name exists
            // below the test root.
            env().set("XDG_CONFIG_HOME", c.xdgConfigHome->starts_with("@")
                                             ? root().path() + c.xdgConfigHome->substr(1)
                                             : *c.xdgConfigHome);
        } else {
            env().unset("XDG_CONFIG_HOME");
        }
        ASSERT_FALSE(CreateDesktopShortcut("N", target(), "", "").failed());
        const std::string copy = home() + "/" + c.expectedDesktop + "/" + kEntryName;
        // Three rows expect the same folder, so the copy is deleted at the end of each round;
        // otherwise a leftover from the row before would satisfy this check.
        EXPECT_TRUE(exists(copy));
        EXPECT_EQ(fileMode(home() + "/" + c.expectedDesktop), 0755);
        ::unlink(copy.c_str());
    }
}

TEST_F(CreateDesktopShortcutTest, HomeAsDesktopFolderGetsTheCopy) {
    makeDirs(home() + "/.config");
    // The value is the home folder itself with nothing below it. It is taken as given and not
    // replaced by the usual Desktop folder.
    writeFile(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME\"\n");
    ASSERT_FALSE(CreateDesktopShortcut("N", target(), "", "").failed());
    EXPECT_EQ(readFile(home() + "/" + kEntryName), readFile(menuEntry()));
}

TEST_F(CreateDesktopShortcutTest, WorkerUsesTheGivenFolders) {
    const std::string otherHome = root() / "other";
    makeDirs(root() / "cfg");
    writeFile(root() / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
    // HOME still names the fixture's home here. Mesa must nevertheless appear below otherHome, so
    // $HOME inside user-dirs.dirs stands for the folder passed in and not for the environment
    // variable.
    ASSERT_FALSE(createLinuxShortcutsInHome(otherHome, root() / "cfg", "N", target(), "", "").failed());
    EXPECT_TRUE(exists(otherHome + "/.local/share/applications/" + kEntryName));
    EXPECT_TRUE(exists(otherHome + "/Mesa/" + kEntryName));
    // The home folder from the environment must stay untouched when another one is passed in.
    EXPECT_FALSE(exists(home() + "/.local"));
}

}  // namespace
}  // namespace corvane::system
