// The desktop files, command links and legacy cleanup as a real silent
// install leaves them, run in a temporary home with only a fake gio on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expected_entry.h"
#include "fake_program.h"
#include "run_program.h"
#include "scoped_umask.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

constexpr const char* kEntryName = "corvane-monitor.desktop";
constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

class DesktopInstallTest : public IsolatedHomeTest {
protected:
    // Placed in the folder that install() passes as PATH, so the installer finds this recorder
    // under the name gio and the tests can read back its calls.
    DesktopInstallTest() { writeFakeProgram(bin(), "gio"); }

    // Follows XDG_DATA_HOME once setDataHome() was called, while menuEntry() and desktopCopy()
    // stay under the home folder.
    std::string installDir() const {
        return dataHome_.value_or(home() + "/.local/share") + "/corvane-monitor";
    }
    std::string menuEntry() const { return home() + "/.local/share/applications/" + kEntryName; }
    std::string desktopCopy() const { return home() + "/Desktop/" + kEntryName; }
    std::string localBin() const { return home() + "/.local/bin"; }

    // Call before install() and before building expected paths, as both read the value at that
    // moment.
    void setDataHome(const std::string& dir) { dataHome_ = dir; }

    RunResult install(bool withHome = true) {
        RunOptions options;
        options.env = {"TMPDIR=" + tmp(), "PATH=" + bin()};
        // Left out rather than set to an empty value for the test of an install without a home.
        if (withHome) options.env.push_back("HOME=" + home());
        if (dataHome_) options.env.push_back("XDG_DATA_HOME=" + *dataHome_);
        options.timeout = std::chrono::seconds(60);
        RunResult result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, options);
        // Reported here so that a hang reads as a timeout and not just as a wrong exit code.
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // The menu entry as the installer's rewrite leaves it.
    std::string expectedMenuEntry() const {
        return plainEntry("Corvane Monitor", inQuotes(installDir() + "/corvane-monitor") + " --tray",
                          kDefaultComment, installDir() + "/corvane.png") +
               uninstallAction(inQuotes(installDir() + "/uninstall-corvane"));
    }

private:
    // The tests compare modes with exactly 0755, which a stricter umask such as 077 would turn
    // into 0700 for files and folders made the ordinary way.
    ScopedUmask mask_{022};
    std::optional<std::string> dataHome_;
};

TEST_F(DesktopInstallTest, WritesMenuEntryDesktopCopyLinksAndTrustMark) {
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(readFile(menuEntry()), expectedMenuEntry());
    // The desktop copy lacks the uninstall action that the menu entry has; otherwise the two are
    // expected to be the same here.
    EXPECT_EQ(readFile(desktopCopy()),
              plainEntry("Corvane Monitor", inQuotes(installDir() + "/corvane-monitor") + " --tray",
                         kDefaultComment, installDir() + "/corvane.png"));
    EXPECT_EQ(fileMode(menuEntry()), 0755);
    EXPECT_EQ(fileMode(desktopCopy()), 0755);
    EXPECT_EQ(fileMode(home() + "/.local/share/applications"), 0755);
    EXPECT_EQ(fileMode(home() + "/Desktop"), 0755);
    EXPECT_EQ(fileMode(localBin()), 0755);

    EXPECT_EQ(linkTarget(localBin() + "/corvane-monitor"), installDir() + "/corvane-monitor");
    EXPECT_EQ(linkTarget(localBin() + "/uninstall-corvane"), installDir() + "/uninstall-corvane");

    // One call in total: the trust mark goes to the desktop copy and not to the menu entry.
    EXPECT_EQ(readInvocations(bin(), "gio"),
              (std::vector<std::vector<std::string>>{{"set", desktopCopy(), "metadata::trusted", "true"}}));
}

TEST_F(DesktopInstallTest, EntriesPassTheDesktopFileValidator) {
    if (::access(kValidator, X_OK) != 0)
        GTEST_SKIP() << kValidator << " is missing (Debian: desktop-file-utils)";
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    for (const std::string& file : {menuEntry(), desktopCopy()}) {
        SCOPED_TRACE(file);
        RunOptions options;
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + home(), "LC_ALL=C"};
        const RunResult v = runProgram(kValidator, {file}, options);
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
        // Hints are advice; "Utility;Network;Monitor;" draws one by design.
        std::istringstream lines(v.out + v.err);
        for (std::string line; std::getline(lines, line);) {
            // Cuts as many characters as the file path has, as the validator starts its lines with
            // it, so a folder with "error" in its name would not count as a finding. The min()
            // keeps substr() from throwing on a shorter line.
            const std::string message = line.substr(std::min(line.size(), file.size()));
            EXPECT_EQ(message.find("error"), std::string::npos) << line;
            EXPECT_EQ(message.find("warning"), std::string::npos) << line;
        }
    }
}

TEST_F(DesktopInstallTest, SecondInstallLeavesOneLinkOfEachName) {
    ASSERT_EQ(install().exitCode, 0);
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The exact set shows that replacing a link leaves no temporary name behind.
    EXPECT_EQ(entryNames(localBin()), (std::set<std::string>{"corvane-monitor", "uninstall-corvane"}));
    EXPECT_EQ(linkTarget(localBin() + "/corvane-monitor"), installDir() + "/corvane-monitor");
    EXPECT_EQ(linkTarget(localBin() + "/uninstall-corvane"), installDir() + "/uninstall-corvane");
    EXPECT_EQ(readFile(menuEntry()), expectedMenuEntry());
    // The recorder keeps adding across runs, so two installs leave two calls.
    EXPECT_EQ(readInvocations(bin(), "gio").size(), 2u);
}

TEST_F(DesktopInstallTest, PlainFileInTheCommandFolderIsReplacedByTheLink) {
    makeDirs(localBin());
    writeFile(localBin() + "/corvane-monitor", "#!/bin/sh\necho old\n", 0755);
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(isLink(localBin() + "/corvane-monitor"));
    EXPECT_EQ(linkTarget(localBin() + "/corvane-monitor"), installDir() + "/corvane-monitor");
}

TEST_F(DesktopInstallTest, FullFolderNamedLikeTheUninstallerLinkStays) {
    // A folder with content cannot give way to a link without losing the user's file, so the
    // installer leaves it, still exits with 0 and makes the other link and the menu entry.
    makeDirs(localBin() + "/uninstall-corvane");
    writeFile(localBin() + "/uninstall-corvane/keep", "user's");
    const RunResult r = install();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(isLink(localBin() + "/uninstall-corvane"));
    EXPECT_EQ(readFile(localBin() + "/uninstall-corvane/keep"), "user's");
    EXPECT_EQ(linkTarget(localBin() + "/corvane-monitor"), installDir() + "/corvane-monitor");
    EXPECT_EQ(readFile(menuEntry()), expectedMenuEntry());
}

class LegacyInstallTest : public DesktopInstallTest {
protected:
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    void plantLegacyInstallation() {
        makeDirs(home() + "/.local/share/lumoret-monitor");
        writeFile(home() + "/.local/share/lumoret-monitor/lumoret-monitor", "old", 0755);
        makeDirs(home() + "/.local/bin");
        ASSERT_EQ(::symlink((home() + "/.local/share/lumoret-monitor/lumoret-monitor").c_str(),
                            (home() + "/.local/bin/lumoret-monitor").c_str()),
                  0);
        makeDirs(home() + "/Desktop");
        writeFile(home() + "/Desktop/lumoret-monitor.desktop", "old");
    }
    // What plantLegacyInstallation() creates. The old menu entry is not among them: the failure
    // test puts a plain file where its folder would be, so the success test plants and checks it
    // itself.
    std::vector<std::string> legacyItems() const {
        return {home() + "/.local/share/lumoret-monitor", home() + "/.local/bin/lumoret-monitor",
                home() + "/Desktop/lumoret-monitor.desktop"};
    }
};

TEST_F(LegacyInstallTest, SuccessfulInstallRemovesTheLegacyInstallation) {
    plantLegacyInstallation();
    makeDirs(home() + "/.local/share/applications");
    writeFile(home() + "/.local/share/applications/lumoret-monitor.desktop", "old");
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(exists(home() + "/.local/share/applications/lumoret-monitor.desktop"));
    for (const std::string& item : legacyItems()) EXPECT_FALSE(exists(item)) << item;
}

TEST_F(LegacyInstallTest, FailedShortcutStepLeavesTheLegacyInstallation) {
    plantLegacyInstallation();
    makeDirs(home() + "/.local/share");
    // A plain file under the folder's name makes creating the folder fail whatever user runs the
    // test, root included, which a permission bit would not.
    writeFile(home() + "/.local/share/applications", "in the way");
    const RunResult r = install();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("falha ao criar atalhos: criar pasta de aplicativos: "), std::string::npos) << r.err;
    // The old installation may go only once the shortcuts are in place, so a failure there must
    // leave it whole.
    for (const std::string& item : legacyItems()) EXPECT_TRUE(exists(item)) << item;
    EXPECT_EQ(readFile(home() + "/.local/share/applications"), "in the way");
    EXPECT_FALSE(exists(desktopCopy()));
}

TEST_F(DesktopInstallTest, WithoutHomeNoLinkIsMade) {
    const RunResult r = install(/*withHome=*/false);
    // The shortcut step cannot succeed without a home folder.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The error_code forms end the walk on an error instead of throwing out of the test.
    // is_symlink() looks at the entry itself, so a dangling link would be found too.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root().path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        EXPECT_FALSE(it->is_symlink()) << it->path();
    }
    // home() still names the folder in the test's root; it was just not passed to the installer.
    EXPECT_FALSE(exists(home() + "/.local"));
}

TEST_F(DesktopInstallTest, QuoteInTheInstallPathIsEscapedOnlyInTheDesktopCopy) {
    setDataHome(root() / "da\"ta");
    const RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // In the file this reads da\"ta, with one backslash before the quote. The desktop copy has it
    // that way in Exec, while its icon path keeps the bare quote; the menu entry keeps the quote
    // bare throughout.
    const std::string escapedDir = root().path() + "/da\\\"ta/corvane-monitor";
    EXPECT_EQ(readFile(desktopCopy()),
              plainEntry("Corvane Monitor", inQuotes(escapedDir + "/corvane-monitor") + " --tray",
                         kDefaultComment, installDir() + "/corvane.png"));
    EXPECT_EQ(readFile(menuEntry()), expectedMenuEntry());
    const std::string unescapedExec =
        "Exec=" + inQuotes(root() / "da\"ta/corvane-monitor/corvane-monitor") + " --tray\n";
    EXPECT_NE(readFile(menuEntry()).find(unescapedExec), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
