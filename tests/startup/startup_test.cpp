// Start with the session: the autostart entry, the two unit writers and the
// systemctl commands of one install and one uninstall.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_program.h"
#include "installer/systemd_service.h"
#include "run_program.h"
#include "system/startup.h"
#include "test_env.h"

namespace corvane {
namespace {

using testing::exists;
using testing::readFile;
using testing::readInvocations;
using testing::writeFakeProgram;
using Calls = std::vector<std::vector<std::string>>;

// The result is compared with the written file byte for byte, so the order of the keys and the
// final line feed count. Both arguments go in unchanged: execArg must arrive already quoted and
// escaped, and icon is either the bare name corvane-monitor or an absolute path to an image.
std::string autostartEntry(const std::string& execArg, const std::string& icon) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Corvane Monitor\n"
           "Comment=Monitoramento de ASICs \u00b7 Corvane\n"
           "Exec=" + execArg + " --tray --startup --no-browser\n"
           "Icon=" + icon + "\n"
           "Terminal=false\n"
           "Categories=Utility;Network;Monitor;\n"
           "StartupWMClass=CorvaneMonitor\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Works like autostartEntry: execArg must bring its own quotes. The two unit writers differ only
// in how they escape that argument, so one template serves to check both.
std::string unitText(const std::string& execArg) {
    return "[Unit]\n"
           "Description=Corvane Monitor Agent\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + execArg + " --tray --startup --no-browser\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

// The pair appears twice because each of the two writers reloads and then enables by itself. The
// lists are compared whole, so a missing, extra or reordered call fails the test.
const Calls kInstallCalls = {
    {"--user", "daemon-reload"}, {"--user", "enable", "corvane-monitor.service"},  // EnsureStartWithSystem
    {"--user", "daemon-reload"}, {"--user", "enable", "corvane-monitor.service"},  // configureSystemdUserService
};
// The two halves differ on purpose: the first disables without --now, and only the second adds it,
// which makes systemctl stop a running service as well. The reload comes after the disable in
// both.
const Calls kUninstallCalls = {
    {"--user", "disable", "corvane-monitor.service"}, {"--user", "daemon-reload"},           // EnsureStartWithSystem
    {"--user", "disable", "--now", "corvane-monitor.service"}, {"--user", "daemon-reload"},  // removeSystemdUserService
};

// The paths are built from home() and do not follow XDG_CONFIG_HOME. A test that points this
// variable to an absolute folder has to spell out its own paths, while with a relative value
// autostart() and unit() still match, since registering falls back to the home folder.
class StartupTest : public testing::IsolatedHomeTest {
protected:
    // The permission checks depend on the process umask. With 022 a file created with 0666 ends as
    // 0644 and a folder created with 0777 as 0755, whatever umask the test run was started with.
    StartupTest() { ::umask(022); }

    std::string config() const { return home() + "/.config"; }
    std::string autostart() const { return config() + "/autostart/corvane-monitor.desktop"; }
    std::string legacy() const { return config() + "/autostart/lumoret-monitor.desktop"; }
    std::string unit() const { return config() + "/systemd/user/corvane-monitor.service"; }
    std::string exe() const { return home() + "/.local/share/corvane-monitor/corvane-monitor"; }
    // Adds the quotes but escapes nothing, so it equals what the escaping writer produces only
    // while the path holds no quote or backslash.
    std::string quotedExe() const {
        std::string quoted = "\"";
        quoted += exe();
        quoted += '"';
        return quoted;
    }

    // A systemctl that records, besides its arguments, whether the unit file
    // was there when it ran.
    void fakeSystemctl() {
        // In the script $2 is the command after --user, so a run of "--user enable ..." appends
        // "enable present" or "enable absent". The unit path is fixed when the script is written
        // and lies under home()/.config, so these notes say nothing about a unit placed in another
        // configuration folder.
        writeFakeProgram(bin(), "systemctl", 0,
                         "if [ -e '" + unit() + "' ]; then s=present; else s=absent; fi\n"
                         "printf '%s %s\\n' \"$2\" \"$s\" >> '" + bin() + "/unit-seen'\n");
    }
    Calls systemctlCalls() const { return readInvocations(bin(), "systemctl"); }
    // A missing file reads as empty text, so a test can ask even when systemctl was never run.
    std::string unitSeen() const { return exists(bin() + "/unit-seen") ? readFile(bin() + "/unit-seen") : ""; }

    // The order is part of the expected result: configureSystemdUserService overwrites the unit
    // written by EnsureStartWithSystem, and kInstallCalls lists the calls in this sequence. A
    // failing ASSERT leaves only this helper, not the test that called it.
    void install(const std::string& exePath) {
        ASSERT_FALSE(system::EnsureStartWithSystem(true, exePath).failed());
        installer::configureSystemdUserService(exePath);
    }
    // The result of the first step is dropped so that the second one runs whatever the first
    // returned.
    void uninstall(const std::string& exePath) {
        (void)system::EnsureStartWithSystem(false, exePath);
        installer::removeSystemdUserService();
    }
};

TEST_F(StartupTest, RegisteringWritesTheEntryAndBothUnitForms) {
    struct Case {
        const char* label;
        std::string folder;     // holds the executable
        std::string escaped;    // the folder as quoteDesktopExecArg writes it
    };
    // In the second case the folder we"ird\dir is expected as we\"ird\\dir: the quote gains one
    // backslash and the backslash is doubled. The literals here look longer because C++ escapes
    // them once more.
    const std::vector<Case> cases = {
        {"ordinary path", home() + "/.local/share/corvane-monitor", home() + "/.local/share/corvane-monitor"},
        {"quote and backslash", home() + "/we\"ird\\dir", home() + "/we\\\"ird\\\\dir"},
    };
    // The rounds share one home folder and nothing is removed in between, so the second round also
    // shows that both files are replaced when the path changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string exePath = c.folder + "/corvane-monitor";
        const std::string escapedArg = "\"" + c.escaped + "/corvane-monitor\"";

        ASSERT_FALSE(system::EnsureStartWithSystem(true, exePath).failed());
        EXPECT_EQ(readFile(autostart()), autostartEntry(escapedArg, "corvane-monitor"));
        EXPECT_EQ(readFile(unit()), unitText(escapedArg));

        // The second writer, which the install runs last, puts the path in
        // unchanged: its form is the one that stays.
        installer::configureSystemdUserService(exePath);
        EXPECT_EQ(readFile(unit()), unitText("\"" + exePath + "\""));
        // The second writer changes the unit only; the autostart entry must keep its escaped form.
        EXPECT_EQ(readFile(autostart()), autostartEntry(escapedArg, "corvane-monitor"));
    }
    // These modes come from the first round, which created the files and folders; they depend on
    // the umask set in the fixture.
    EXPECT_EQ(testing::fileMode(autostart()), 0644u);
    EXPECT_EQ(testing::fileMode(unit()), 0644u);
    EXPECT_EQ(testing::fileMode(config() + "/autostart"), 0755u);
    EXPECT_EQ(testing::fileMode(config() + "/systemd/user"), 0755u);
}

TEST_F(StartupTest, OrdinaryPathGivesTheSameUnitFromBothWriters) {
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    const std::string first = readFile(unit());
    installer::configureSystemdUserService(exe());
    // Holds only because this path needs no escaping. For one with a quote or a backslash the two
    // writers give different text, as the test above shows.
    EXPECT_EQ(readFile(unit()), first);
    // The 231-byte template with its two-byte placeholder replaced.
    EXPECT_EQ(first.size(), 231u - 2u + quotedExe().size());
}

// Only the folder and the image are created, never the executable: registering checks the form of
// the path, not that a program is there. Without the image the entry carries the bare name
// corvane-monitor instead.
TEST_F(StartupTest, IconIsTheFileBesideTheExecutableWhenThere) {
    testing::makeDirs(home() + "/.local/share/corvane-monitor");
    testing::writeFile(home() + "/.local/share/corvane-monitor/corvane.png", "png");
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    EXPECT_EQ(readFile(autostart()),
              autostartEntry(quotedExe(), home() + "/.local/share/corvane-monitor/corvane.png"));
}

TEST_F(StartupTest, SurroundingWhiteSpaceIsTrimmedEverywhere) {
    testing::makeDirs(home() + "/.local/share/corvane-monitor");
    testing::writeFile(home() + "/.local/share/corvane-monitor/corvane.png", "png");
    // With its two leading spaces the path does not start with a slash, so it would count as
    // relative if it were checked before trimming. The trimmed path must then serve all three
    // uses: the image lookup, Exec and ExecStart.
    ASSERT_FALSE(system::EnsureStartWithSystem(true, "  " + exe() + " \n").failed());
    EXPECT_EQ(readFile(autostart()),
              autostartEntry(quotedExe(), home() + "/.local/share/corvane-monitor/corvane.png"));
    EXPECT_EQ(readFile(unit()), unitText(quotedExe()));
}

// The old entry and the fake systemctl are there as witnesses. A successful registration would
// delete the first and call the second, so finding both untouched shows that the path is checked
// before any other step.
TEST_F(StartupTest, InvalidExecutablePathsFailBeforeTouchingAnything) {
    fakeSystemctl();
    testing::makeDirs(config() + "/autostart");
    testing::writeFile(legacy(), "old");
    for (const std::string path : {"", "   ", "\t\n", "relative/corvane-monitor", "corvane-monitor",
                                   "./corvane-monitor"}) {
        SCOPED_TRACE("path \"" + path + "\"");
        const Error err = system::EnsureStartWithSystem(true, path);
        EXPECT_EQ(err.text(), "caminho do executavel invalido para inicializacao automatica");
        // There is no underlying error to wrap here, unlike the failures of file operations, which
        // carry a cause.
        EXPECT_EQ(err.cause(), nullptr);
    }
    EXPECT_FALSE(exists(autostart()));
    EXPECT_FALSE(exists(config() + "/systemd"));
    EXPECT_EQ(readFile(legacy()), "old");
    EXPECT_TRUE(systemctlCalls().empty());
}

TEST_F(StartupTest, InstallThenUninstallRunsSystemctlInOrder) {
    fakeSystemctl();
    install(exe());
    EXPECT_EQ(systemctlCalls(), kInstallCalls);
    // Each writer has the unit on disk before its own reload, so systemd reads the new text and
    // not the previous one.
    EXPECT_EQ(unitSeen(), "daemon-reload present\nenable present\ndaemon-reload present\nenable present\n");
    EXPECT_TRUE(exists(autostart()));
    EXPECT_EQ(readFile(unit()), unitText(quotedExe()));

    // Both logs are appended to, so they are emptied here; otherwise the install calls would
    // precede the uninstall calls in the comparison.
    testing::writeFile(bin() + "/systemctl.log", "");
    testing::writeFile(bin() + "/unit-seen", "");
    uninstall(exe());
    EXPECT_EQ(systemctlCalls(), kUninstallCalls);
    // The first disable runs while systemd can still read the unit.
    EXPECT_EQ(unitSeen(), "disable present\ndaemon-reload absent\ndisable absent\ndaemon-reload absent\n");
    EXPECT_FALSE(exists(autostart()));
    EXPECT_FALSE(exists(unit()));
    EXPECT_FALSE(exists(legacy()));
}

// The two removers treat a missing unit differently. EnsureStartWithSystem succeeds without
// calling systemctl, while removeSystemdUserService runs its disable and reload anyway.
TEST_F(StartupTest, UnregisteringWhatWasNeverRegistered) {
    fakeSystemctl();
    EXPECT_FALSE(system::EnsureStartWithSystem(false, exe()).failed());
    EXPECT_TRUE(systemctlCalls().empty());
    installer::removeSystemdUserService();
    EXPECT_EQ(systemctlCalls(), (Calls{{"--user", "disable", "--now", "corvane-monitor.service"},
                                       {"--user", "daemon-reload"}}));
}

TEST_F(StartupTest, LegacyEntryGoesOnRegisterAndOnUnregister) {
    // The order of the rounds matters: the first leaves a real registration behind, so the second
    // deletes the old entry along with a current one.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "register" : "unregister");
        testing::makeDirs(config() + "/autostart");
        testing::writeFile(legacy(), "[Desktop Entry]\n");
        EXPECT_FALSE(system::EnsureStartWithSystem(enabled, exe()).failed());
        EXPECT_FALSE(exists(legacy()));
    }
}

TEST_F(StartupTest, RegisteringTwiceLeavesTheSameFiles) {
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    const std::string entry = readFile(autostart());
    const std::string unitFile = readFile(unit());
    ::chmod(autostart().c_str(), 0600);  // an existing file keeps its permission
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    EXPECT_EQ(readFile(autostart()), entry);
    EXPECT_EQ(readFile(unit()), unitFile);
    // A newly created entry gets 0644, so finding 0600 shows that the second registration did not
    // put a new file with the default mode in its place.
    EXPECT_EQ(testing::fileMode(autostart()), 0600u);
}

// EnsureStartWithSystem ignores the relative value and puts both the entry and its unit under
// home()/.config. The two installer functions do nothing at all in that case, neither writing nor
// deleting nor calling systemctl.
TEST_F(StartupTest, RelativeConfigHomeFallsBackForTheEntryOnly) {
    fakeSystemctl();
    env().set("XDG_CONFIG_HOME", "relative/config");
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    EXPECT_TRUE(exists(autostart()));
    EXPECT_TRUE(exists(unit()));
    // Kept for the comparison at the end: one reload and one enable, to which the installer
    // functions must add nothing.
    const Calls ensureCalls = systemctlCalls();
    EXPECT_EQ(ensureCalls.size(), 2u);

    // The unit writers have no fallback: they leave the unit alone.
    testing::writeFile(unit(), "left alone");
    installer::configureSystemdUserService(exe());
    installer::removeSystemdUserService();
    EXPECT_EQ(readFile(unit()), "left alone");
    EXPECT_EQ(systemctlCalls(), ensureCalls);
    EXPECT_FALSE(exists(root() / "relative"));
}

TEST_F(StartupTest, AbsoluteConfigHomeIsUsedByAll) {
    fakeSystemctl();
    const std::string xdg = root() / "xdg";
    env().set("XDG_CONFIG_HOME", xdg);
    install(exe());
    EXPECT_TRUE(exists(xdg + "/autostart/corvane-monitor.desktop"));
    EXPECT_EQ(readFile(xdg + "/systemd/user/corvane-monitor.service"), unitText(quotedExe()));
    // Not even an empty .config may appear in the home folder when the variable names another
    // place.
    EXPECT_FALSE(exists(config()));
    uninstall(exe());
    EXPECT_FALSE(exists(xdg + "/autostart/corvane-monitor.desktop"));
    EXPECT_FALSE(exists(xdg + "/systemd/user/corvane-monitor.service"));
}

TEST_F(StartupTest, NoConfigurationFolderAtAll) {
    // The executable path is still absolute and passes the first check, so the error comes from
    // looking up the configuration folder.
    env().unset("HOME");
    const Error err = system::EnsureStartWithSystem(true, exe());
    EXPECT_EQ(err.text(), "localizar pasta de configuracao: neither $XDG_CONFIG_HOME nor $HOME are defined");
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// A plain file stands where the systemd folder belongs, so the unit cannot be written. That is no
// failure of the registration, because the entry is already in place, and systemctl is not called
// for a unit that does not exist.
TEST_F(StartupTest, SystemdPathBlockedStillRegistersTheEntry) {
    fakeSystemctl();
    testing::makeDirs(config());
    testing::writeFile(config() + "/systemd", "not a folder");
    EXPECT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    EXPECT_EQ(readFile(autostart()), autostartEntry(quotedExe(), "corvane-monitor"));
    installer::configureSystemdUserService(exe());
    EXPECT_EQ(readFile(config() + "/systemd"), "not a folder");
    EXPECT_TRUE(systemctlCalls().empty());
}

// No fake systemctl is created here. Its absence must not turn into an error nor keep the files
// from being written and deleted; the last call only has to return.
TEST_F(StartupTest, WithoutSystemctlTheFilesAreStillHandled) {
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    installer::configureSystemdUserService(exe());
    EXPECT_EQ(readFile(unit()), unitText(quotedExe()));
    EXPECT_FALSE(system::EnsureStartWithSystem(false, exe()).failed());
    EXPECT_FALSE(exists(unit()));
    EXPECT_FALSE(exists(autostart()));
    installer::removeSystemdUserService();
}

TEST_F(StartupTest, RegisterFailuresAreWrapped) {
    struct Case {
        const char* label;
        std::string blocker;  // made a plain file or a folder before registering
        bool folder;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"autostart folder is a file", config() + "/autostart", false, "criar pasta autostart: "},
        {"entry is a folder", autostart(), true, "gravar arquivo autostart: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The obstacle of the previous round would still be in the way, so each round starts from
        // an empty configuration folder.
        std::filesystem::remove_all(config());
        testing::makeDirs(config() + "/autostart");
        // The file case first removes the autostart folder that was just made, as a plain file
        // cannot take its place otherwise. The folder case puts a folder at the path of the entry
        // itself.
        if (c.folder) {
            testing::makeDirs(c.blocker);
        } else {
            std::filesystem::remove_all(c.blocker);
            testing::writeFile(c.blocker, "x");
        }
        const Error err = system::EnsureStartWithSystem(true, exe());
        EXPECT_TRUE(err.text().starts_with(c.prefix)) << err.text();
        ASSERT_NE(err.cause(), nullptr);
        EXPECT_EQ(err.text(), c.prefix + err.cause()->text());
        // Registering writes the entry first and stops at its failure, before the unit.
        EXPECT_FALSE(exists(unit()));
    }
}

TEST_F(StartupTest, UnregisterStopsWhenTheEntryCannotBeDeleted) {
    fakeSystemctl();
    // The content is needed: an empty folder could be deleted like a file, and the call would then
    // succeed.
    testing::makeDirs(autostart() + "/content");  // a non-empty folder in its place
    testing::writeFile(legacy(), "old");
    testing::makeDirs(config() + "/systemd/user");
    testing::writeFile(unit(), "unit");
    const Error err = system::EnsureStartWithSystem(false, exe());
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.is(std::errc::directory_not_empty)) << err.text();
    // The entry is deleted first, and when that fails the old entry, the unit and systemctl are
    // left untouched.
    EXPECT_EQ(readFile(legacy()), "old");
    EXPECT_EQ(readFile(unit()), "unit");
    EXPECT_TRUE(systemctlCalls().empty());
}

TEST_F(StartupTest, AutostartEntryPassesTheValidator) {
    const std::string validator = "/usr/bin/desktop-file-validate";
    if (!exists(validator)) GTEST_SKIP() << "desktop-file-validate is not installed (apt-get install desktop-file-utils)";
    // With the image present the entry holds an absolute Icon path, so the validator sees that
    // form and not the bare name.
    testing::makeDirs(home() + "/.local/share/corvane-monitor");
    testing::writeFile(home() + "/.local/share/corvane-monitor/corvane.png", "png");
    ASSERT_FALSE(system::EnsureStartWithSystem(true, exe()).failed());
    testing::RunOptions options;
    options.env = testing::isolatedEnv(home(), tmp(), bin());
    const testing::RunResult result = testing::runProgram(validator, {autostart()}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // One hint about several main categories is expected: the value is fixed.
    const std::string output = result.out + result.err;
    // The exit code alone does not tell about warnings, so the text is searched too. Hints are let
    // through because only these two words are looked for.
    EXPECT_EQ(output.find("error:"), std::string::npos) << output;
    EXPECT_EQ(output.find("warning:"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane
