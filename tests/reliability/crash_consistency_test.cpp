// The installer killed with SIGKILL at random moments while it reinstalls
// over an existing installation, as a crash or a power cut of the process
// would: every file it replaces must be whole, the previous content or the
// new one, the agent's state.json must keep every member, and the next
// install must succeed over whatever the kill left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "installation.h"
#include "installer_runs.h"
#include "test_env.h"

namespace corvane::reliability {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Reproducible: the seed is printed, and CORVANE_RELIABILITY_SEED (and
// CORVANE_RELIABILITY_KILLS) repeat or widen a run.
constexpr std::uint64_t kDefaultSeed = 20240611;
constexpr int kDefaultKills = 240;

// Names the moment of a kill from what is on disk, relying on the installer replacing the
// executable first, then the uninstaller, then state.json. Any other combination, such as a new
// uninstaller beside the previous executable, is reported as an unexpected order. The returned
// texts are also map keys: the last check of the test looks two of them up literally, so a change
// of wording must be made in both places.
std::string stageOf(bool ended, Version exe, Version uninstaller, Version state) {
    // Tested first, because a run that ended by itself leaves all three files current, just like
    // one killed after writing state.json.
    if (ended) return "after the installer had ended";
    using enum Version;
    const auto is = [&](Version e, Version u, Version s) {
        return exe == e && uninstaller == u && state == s;
    };
    if (is(previous, previous, previous)) return "before the executable was replaced";
    if (is(current, previous, previous)) return "executable replaced, uninstaller not yet";
    if (is(current, current, previous)) return "uninstaller replaced, state.json not yet";
    if (is(current, current, current)) return "state.json written, installer still running";
    return std::string("unexpected order: executable ") + versionName(exe) + ", uninstaller " +
           versionName(uninstaller) + ", state.json " + versionName(state);
}

// Reads the installed files back as versions, and runs the follow-up install that has to succeed
// from any state a kill left.
class CrashConsistency : public PreviousInstallationTest {
protected:
    Version executable() const {
        return classify(sandbox_.executable(), previousExecutable(), currentExecutable());
    }
    Version uninstaller() const {
        return classify(sandbox_.uninstaller(), previousInstaller(), currentInstaller());
    }
    std::string state() const {
        const std::string path = sandbox_.statePath();
        // A missing file reads as an empty string, so callers compare contents without a separate
        // case for it.
        return corvane::testing::exists(path) ? corvane::testing::readFile(path) : std::string();
    }

    // A run to the end over whatever is there: success and the whole new
    // installation, nothing of the agent's state lost, no ".new" left over.
    ::testing::AssertionResult completesInstall(const std::string& newState) {
        // There is no restorePrevious before this run: it has to work on the files exactly as the
        // kill left them.
        const Outcome o = runInstaller(sandbox_.install(CORVANE_INSTALLER_FAKE));
        settleAdopted(5s);
        if (!o.exited || o.exitCode != 0) {
            return ::testing::AssertionFailure() << "install failed: exit " << o.exitCode << ", signal "
                                                 << o.signal << ", stderr: " << o.err;
        }
        if (executable() != Version::current || uninstaller() != Version::current) {
            return ::testing::AssertionFailure() << "executable " << versionName(executable())
                                                 << ", uninstaller " << versionName(uninstaller());
        }
        // An empty newState skips this comparison; otherwise the result must equal a clean
        // install's byte for byte, whatever stage the kill hit.
        if (!newState.empty() && state() != newState) {
            return ::testing::AssertionFailure() << "state.json differs from a clean install's:\n" << state();
        }
        if (auto kept = keepsAgentMembers(state(), sandbox_.previousState()); !kept) return kept;
        if (const auto left = sandbox_.leftoverTemporaries(); !left.empty()) {
            return ::testing::AssertionFailure() << "left behind: " << left.front();
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(CrashConsistency, EveryKillLeavesWholeFilesAndTheNextInstallSucceeds) {
    const std::uint64_t seed = corvane::testing::numberFromEnv("CORVANE_RELIABILITY_SEED", kDefaultSeed);
    const int kills = static_cast<int>(corvane::testing::numberFromEnv("CORVANE_RELIABILITY_KILLS", kDefaultKills));
    std::printf("[reliability] seed %llu, %d kills (CORVANE_RELIABILITY_SEED=%llu repeats this run)\n",
                static_cast<unsigned long long>(seed), kills, static_cast<unsigned long long>(seed));

    // How long a reinstall takes here and now, and the state.json it writes.
    std::vector<microseconds> durations;
    std::string newState;
    // The first run supplies newState and the other four must reproduce it. Without that, a
    // state.json differing from run to run would later be taken for a damaged one.
    for (int i = 0; i < 5; ++i) {
        ASSERT_NO_FATAL_FAILURE(sandbox_.restorePrevious());
        InstallerRun run(sandbox_.install(CORVANE_INSTALLER_FAKE));
        const Outcome o = run.wait(60s);
        settleAdopted(5s);
        ASSERT_TRUE(o.exited && o.exitCode == 0) << o.err;
        durations.push_back(std::chrono::duration_cast<microseconds>(o.end - run.startTime()));
        ASSERT_TRUE(keepsAgentMembers(state(), sandbox_.previousState()));
        if (newState.empty()) newState = state();
        ASSERT_EQ(state(), newState) << "two clean installs wrote different state files";
    }
    // If both texts were equal, a written state.json could not be told from an untouched one, and
    // the stages after the uninstaller would blur.
    ASSERT_NE(newState, sandbox_.previousState());
    std::sort(durations.begin(), durations.end());
    // With five sorted durations the index is 5 / 2 = 2, the third smallest, so one unusually slow
    // run does not stretch the range of kill times.
    const microseconds span = durations[durations.size() / 2];
    std::printf("[reliability] a reinstall takes %lld us (median of 5); kills spread over [0, %lld us]\n",
                static_cast<long long>(span.count()), static_cast<long long>(span.count()));

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> pickKillTime(0, span.count());
    std::map<std::string, int> stages;
    int survived = 0;
    int leftTemporaries = 0;
    int failures = 0;
    // Five failed kills end the loop early, which keeps a broken installer from flooding the
    // output.
    for (int i = 0; i < kills && failures < 5; ++i) {
        const microseconds at(pickKillTime(random));
        SCOPED_TRACE("kill " + std::to_string(i) + " at " + std::to_string(at.count()) + " us");
        ASSERT_NO_FATAL_FAILURE(sandbox_.restorePrevious());

        InstallerRun run(sandbox_.install(CORVANE_INSTALLER_FAKE));
        ASSERT_TRUE(run.started()) << run.startError();
        // The target is counted from the start of the run, not from here: with a kill time of 3000
        // us and 200 us already gone, the sleep lasts about 2800 us.
        std::this_thread::sleep_until(run.startTime() + at);
        // Asked before the kill, since afterwards a run that had finished could not be told from
        // one that was cut short.
        const bool ended = run.poll();
        run.kill();
        settleAdopted(5s);

        const Version exe = executable();
        const Version copy = uninstaller();
        const std::string stateText = state();
        // Anything but the two known texts, a half-written file for instance, becomes other and
        // fails the check below.
        const Version stateVersion = stateText == sandbox_.previousState() ? Version::previous
                                     : stateText == newState               ? Version::current
                                                                           : Version::other;
        // The logo is passed as both the old and the new content, so an intact icon is expected to
        // classify as previous at every stage.
        const Version icon = classify(sandbox_.icon(), logo(), logo());
        bool whole = true;
        for (const auto& [what, v] : {std::pair{"executable", exe}, std::pair{"uninstaller copy", copy},
                                      std::pair{"state.json", stateVersion}}) {
            // Either version is fine at any moment; the failures below are not fatal, so the
            // remaining files are still examined.
            if (v == Version::previous || v == Version::current) continue;
            ADD_FAILURE() << what << " is " << versionName(v) << " after the kill";
            whole = false;
        }
        if (icon != Version::previous) {
            ADD_FAILURE() << "icon is " << versionName(icon) << " after the kill";
            whole = false;
        }
        const auto kept = keepsAgentMembers(stateText, sandbox_.previousState());
        EXPECT_TRUE(kept) << "state.json after the kill";
        stages[stageOf(ended, exe, copy, stateVersion)]++;
        // Counted before the next install, which must itself leave no such files.
        if (!sandbox_.leftoverTemporaries().empty()) ++leftTemporaries;

        const auto next = completesInstall(newState);
        EXPECT_TRUE(next) << "the install after the kill";
        // A kill counts as survived only if the files were whole, the agent's members were kept
        // and the next install succeeded.
        if (whole && kept && next) {
            ++survived;
        } else {
            ++failures;
        }
    }

    std::printf("[reliability] kills survived: %d of %d (seed %llu)\n", survived, kills,
                static_cast<unsigned long long>(seed));
    for (const auto& [stage, count] : stages) std::printf("[reliability]   %4d  %s\n", count, stage.c_str());
    std::printf("[reliability] %d kills left \".new\" files behind; the next install reused them\n",
                leftTemporaries);
    // This also fails after an early stop, because the kills never made are missing from survived.
    EXPECT_EQ(survived, kills);
    // Kills that all land before or after the work would prove nothing.
    EXPECT_GT(stages["executable replaced, uninstaller not yet"] +
                  stages["uninstaller replaced, state.json not yet"],
              0);
}

}  // namespace
}  // namespace corvane::reliability
