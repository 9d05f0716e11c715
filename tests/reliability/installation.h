// A user's installation in a temporary home folder, made by the previous
// installer (corvane-installer-fake-previous), with a "state.json" that the
// agent filled with members of its own; and the means to put it back after
// every run and to tell, file by file, whether a file is the previous
// content, the new one (corvane-installer-fake) or something else.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_state.h"
#include "installer_runs.h"
#include "test_env.h"

namespace corvane::reliability {

enum class Version { previous, current, missing, other };
const char* versionName(Version v);

// Classifies the content of `path` by comparing its bytes.
Version classify(const std::string& path, const std::string& previous, const std::string& current);

// What the agent keeps in state.json before the install: devices, settings of
// its own beside the start-up keys, nested values, text that the normal form
// escapes, a number it rewrites, and no normal-form layout.
std::string agentState();

// The state file parses with the installer's own reader, is an object, and
// keeps every member of `before` with its value, at every level; in
// "settings" only the three start-up keys may change.
::testing::AssertionResult keepsAgentMembers(const std::string& after, const std::string& before);

class Sandbox {
public:
    // The sandbox's folders go below `root`, which must exist.
    explicit Sandbox(std::string root);

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string tmp() const { return root_ + "/tmp"; }
    std::string bin() const { return root_ + "/bin"; }  // the only PATH entry; empty
    std::string installDir() const { return home() + "/.local/share/corvane-monitor"; }
    std::string executable() const { return installDir() + "/corvane-monitor"; }
    std::string uninstaller() const { return installDir() + "/uninstall-corvane"; }
    std::string icon() const { return installDir() + "/corvane.png"; }
    std::string stateDir() const { return corvane::testing::corvaneConfigDir(home()); }
    std::string statePath() const { return stateDir() + "/state.json"; }

    // HOME, TMPDIR and PATH of this sandbox, nothing else.
    std::vector<std::string> env() const;
    Launch install(const std::string& installer) const;  // silent install

    // Installs with the previous installer, then writes `state` as the
    // agent's state.json and keeps a copy of the whole home folder.
    void makePrevious(const std::string& state);
    // Puts the saved home folder back, exactly.
    void restorePrevious();
    const std::string& previousState() const { return previousState_; }

    // Files named *.new left in the installation and state folders.
    std::vector<std::string> leftoverTemporaries() const;

private:
    std::string root_;
    std::string previousState_;
};

// A test over the previous installation in a fresh temporary root. Installer
// processes that outlive a test's own (detached agents, cleanup copies) are
// adopted and left to end before the next test.
class PreviousInstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        adoptOrphans();
        ASSERT_NO_FATAL_FAILURE(sandbox_.makePrevious(agentState()));
    }
    void TearDown() override { settleAdopted(std::chrono::seconds(5)); }

    corvane::testing::TempDir root_;
    Sandbox sandbox_{root_.path()};
};

// Known contents, read once.
const std::string& previousExecutable();
const std::string& currentExecutable();
const std::string& previousInstaller();
const std::string& currentInstaller();
const std::string& logo();

// The exact text of the installer's waiting notice on standard error.
inline constexpr std::string_view kWaitingLine =
    "Outra instalação do Corvane Monitor está em andamento; aguardando ela terminar…\n";

}  // namespace corvane::reliability
