// The installer binary run as users run it, in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "child_reaper.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::exists;
using corvane::testing::fileMode;
using corvane::testing::readFile;
using corvane::testing::RunOptions;
using corvane::testing::runProgram;

// Starts the built installer programs as child processes, with an environment made from the
// temporary folders, and judges them from outside: exit code, both output streams, files left
// behind and the agent they start.
class SilentInstall : public corvane::testing::IsolatedHomeTest {
protected:
    // Adopts the agents the installer starts detached and kills what is
    // left of them when the test ends, failed assertions included.
    corvane::testing::ChildReaper reaper_;
    std::string agentLog() const { return root() / "agent.log"; }
    std::string installDir() const { return home() + "/.local/share/corvane-monitor"; }
    RunOptions options() const {
        RunOptions o;
        o.env = corvane::testing::isolatedEnv(home(), tmp(), bin());
        // Goes into the installer's environment, from which the agent it starts has to inherit it;
        // without it the tests would not know where to look for the log.
        o.env.push_back("CORVANE_FAKE_AGENT_LOG=" + agentLog());
        return o;
    }
    // The fake agent records its arguments and /proc stat line, then ends.
    std::string waitForAgentLog() const {
        // Polls up to 200 times, 10 ms apart, so about two seconds at most. An agent that never
        // wrote its log gives an empty string.
        for (int i = 0; i < 200 && !exists(agentLog()); ++i) std::this_thread::sleep_for(10ms);
        // The file can exist before its content is complete, so the agent gets a little longer to
        // finish writing.
        std::this_thread::sleep_for(20ms);
        return exists(agentLog()) ? readFile(agentLog()) : std::string();
    }
};

TEST_F(SilentInstall, InstallsQuietlyAndStartsTheAgentDetached) {
    ASSERT_EQ(readFile(CORVANE_FAKE_AGENT).size(), 1048576u);  // the smallest accepted payload
    const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, options());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    EXPECT_EQ(readFile(installDir() + "/corvane-monitor"), readFile(CORVANE_FAKE_AGENT));
    EXPECT_EQ(fileMode(installDir() + "/corvane-monitor"), 0755u);
    EXPECT_EQ(readFile(installDir() + "/corvane.png"),
              readFile(std::string(CORVANE_SOURCE_DIR) + "/resources/logo.png"));
    EXPECT_EQ(fileMode(installDir() + "/corvane.png"), 0644u);
    // The uninstaller is a copy of the program that ran, so here it must equal the installer
    // binary byte for byte.
    EXPECT_EQ(readFile(installDir() + "/uninstall-corvane"), readFile(CORVANE_INSTALLER_FAKE));
    EXPECT_EQ(fileMode(installDir() + "/uninstall-corvane"), 0755u);

    const std::string log = waitForAgentLog();
    EXPECT_NE(log.find("args: --tray --no-browser\n"), std::string::npos) << log;
    // "stat: pid (comm) state ppid pgrp session ...": the agent leads a
    // session and process group of its own.
    const auto stat = log.substr(log.find("stat: ") + 6);
    // Splitting at blanks works because the name in parentheses has none; a blank in it would
    // shift ppid, pgrp and session by one field. The name is 15 characters long, the most that
    // Linux keeps there, so it appears in full.
    std::istringstream fields(stat);
    std::string pid, comm, state, ppid, pgrp, session;
    fields >> pid >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(comm, "(corvane-monitor)");
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(session, pid);
}

// Someone who can write to the configuration folder plants links where the
// installer saves its preference: the files they point to keep their bytes.
TEST_F(SilentInstall, PlantedLinksInTheConfigFolderAreNeverWrittenThrough) {
    struct Case {
        const char* label;
        const char* linkName;
        bool installs;  // false: it stops with the Portuguese link message
    };
    const Case cases[] = {
        {"link at state.json.new", "state.json.new", true},
        {"link at state.json", "state.json", false},
    };
    const std::string config = home() + "/.config/Corvane";
    const std::string victim = root() / "victim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first case ends with a real state.json in this folder, and symlink() fails if the
        // name is taken. remove_all deletes a link itself, not the file it points to.
        std::filesystem::remove_all(config);
        corvane::testing::makeDirs(config, 0700);
        corvane::testing::writeFile(victim, "precious bytes", 0644);
        ASSERT_EQ(::symlink(victim.c_str(), (config + "/" + c.linkName).c_str()), 0);

        const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, options());

        // Checked in both cases, whether or not the install succeeds. The mode is compared too,
        // since a chmod through the link would alter the file without touching its bytes.
        EXPECT_EQ(readFile(victim), "precious bytes");
        EXPECT_EQ(fileMode(victim), 0644u);
        if (c.installs) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            // A link at the temporary name does not stop the run: the preference still ends up in
            // state.json.
            EXPECT_NE(readFile(config + "/state.json").find("\"startWithSystem\": true"), std::string::npos);
        } else {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("state.json é um link simbólico"), std::string::npos) << result.err;
            // The refused link stays as it was, neither removed nor replaced by a regular file.
            EXPECT_EQ(corvane::testing::linkTarget(config + "/state.json"), victim);
        }
    }
}

TEST_F(SilentInstall, ConfigFolderAndStateAreOwnerOnlyUnderAnOpenUmask) {
    // The child inherits the umask. With 0 no permission bits are masked off, so 0700 and 0600 can
    // come only from the modes the installer itself asks for.
    const mode_t old = ::umask(0);
    const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, options());
    ::umask(old);
    // Checked after the umask is back, because a failing ASSERT leaves the test at once and would
    // otherwise keep the open umask for later tests.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(fileMode(home() + "/.config/Corvane"), 0700u);
    EXPECT_EQ(fileMode(home() + "/.config/Corvane/state.json"), 0600u);
}

TEST_F(SilentInstall, FailureIsOneLineOnStandardErrorAndNoAgent) {
    // The installation folder's parent is a plain file.
    corvane::testing::writeFile(root() / "data", "", 0644);
    auto o = options();
    o.env.push_back("XDG_DATA_HOME=" + root() / "data");
    const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, o);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Erro na instalacao: ", 0), 0u) << result.err;
    // Exactly one line break, which the next check expects at the very end, means that the message
    // is a single complete line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    // Absence can't be polled for, so an agent started by mistake gets 100 ms to write its log
    // before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(agentLog()));
}

TEST_F(SilentInstall, PayloadOneByteShortOfOneMebibyteIsRefusedBeforeTouchingAnything) {
    // "/S" is the upper-case form of "/s", so this run also relies on spellings being matched
    // without regard to case.
    const auto result = runProgram(CORVANE_INSTALLER_SMALL, {"/S"}, options());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Erro na instalacao: o instalador foi compilado sem o executavel do Corvane\n");
    EXPECT_EQ(corvane::testing::readFile(CORVANE_INSTALLER_SMALL).size() > 0, true);
    // Nothing was created in the home or temporary folder.
    for (const auto& dir : {home(), tmp()}) {
        SCOPED_TRACE(dir);
        // Even a leftover lock file or an empty folder would fail this, so the payload has to be
        // checked before the first write.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
}

TEST_F(SilentInstall, WithoutHomeTheFilesGoToTheTemporaryFolderButShortcutsFail) {
    RunOptions o;
    // Built by hand instead of with options(), so that HOME is missing. XDG_CONFIG_HOME still
    // gives the preferences a place, which lets the run get past that stage and fail at the
    // shortcuts after it.
    o.env = {"TMPDIR=" + tmp(), "PATH=" + bin(), "XDG_CONFIG_HOME=" + root() / "config"};
    const auto result = runProgram(CORVANE_INSTALLER_FAKE, {"--silent"}, o);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "Erro na instalacao: falha ao criar atalhos: localizar pasta do usuario: $HOME is not defined\n");
    // A failure at a late stage does not undo earlier ones: the files already installed stay in
    // place.
    EXPECT_TRUE(exists(tmp() + "/corvane-monitor/corvane-monitor"));
    EXPECT_TRUE(exists(tmp() + "/corvane-monitor/uninstall-corvane"));
}

TEST_F(SilentInstall, TheRealInstallerCarriesTheRealAgent) {
    const std::string real = readFile(CORVANE_MONITOR);
    ASSERT_GE(real.size(), 1048576u);
    auto o = options();
    const auto result = runProgram(CORVANE_INSTALLER, {"--silent"}, o);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(installDir() + "/corvane-monitor"), real);
    // The agent it started runs detached with "--tray --no-browser"; stop it.
    const std::string exe = installDir() + "/corvane-monitor";
    std::vector<pid_t> agents;
    // The installer may return before its detached agent shows up under this path, so the search
    // is repeated up to 100 times, 10 ms apart, about one second in all.
    for (int i = 0; i < 100 && agents.empty(); ++i) {
        agents = corvane::testing::findProcesses(exe);
        if (agents.empty()) std::this_thread::sleep_for(10ms);
    }
    // Must be an ASSERT, since agents[0] is read below. A second agent would fail it as well.
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(corvane::testing::processArgs(agents[0]),
              (std::vector<std::string>{exe, "--tray", "--no-browser"}));
    // A process whose session id equals its own pid leads that session, which shows that the agent
    // is detached from the installer's.
    EXPECT_EQ(::getsid(agents[0]), agents[0]);
    for (pid_t pid : agents) corvane::testing::killAndReap(pid);
}

}  // namespace
}  // namespace corvane
