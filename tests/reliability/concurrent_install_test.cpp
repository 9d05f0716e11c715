// Two installers started together over an existing installation, as a user
// who double-clicks twice: both must succeed, one after the other, and leave
// exactly the new installation, with no ".new" file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "installation.h"
#include "installer_runs.h"
#include "test_env.h"

namespace corvane::reliability {
namespace {

using namespace std::chrono_literals;

// CORVANE_RELIABILITY_PAIRS (20 in the asan preset, where a pair takes
// seconds instead of a tenth of one) changes the number of pairs.
constexpr int kDefaultPairs = 60;

using ConcurrentInstalls = PreviousInstallationTest;

TEST_F(ConcurrentInstalls, TwoAtOnceBothSucceedAndTheSecondWaitsForTheFirst) {
    int waited = 0;
    int failedRuns = 0;  // exit status other than 0, a signal or a time-out
    int unexpectedOutput = 0;
    int damagedPairs = 0;  // files not exactly the new installation afterwards
    int reported = 0;      // details only for the first few bad pairs
    const int pairs = static_cast<int>(corvane::testing::numberFromEnv("CORVANE_RELIABILITY_PAIRS", kDefaultPairs));
    for (int pair = 0; pair < pairs; ++pair) {
        ASSERT_NO_FATAL_FAILURE(sandbox_.restorePrevious());
        const Launch launch = sandbox_.install(CORVANE_INSTALLER_FAKE);
        InstallerRun first(launch);
        InstallerRun second(launch);
        ASSERT_TRUE(first.started() && second.started());
        const auto deadline = Clock::now() + 60s;
        while (!(first.poll() && second.poll()) && Clock::now() < deadline) {
            reapAdopted();  // the agent the first one started, which the second one stops
            std::this_thread::sleep_for(1ms);
        }
        const Outcome a = first.wait(0ms);
        const Outcome b = second.wait(0ms);
        settleAdopted(5s);

        std::string problems;
        for (const Outcome* o : {&a, &b}) {
            if (!o->exited || o->exitCode != 0) {
                ++failedRuns;
                problems += "a run ended with exit " + std::to_string(o->exitCode) + ", signal " +
                            std::to_string(o->signal) + (o->timedOut ? ", timed out" : "") + ": " + o->err;
                if (!problems.ends_with('\n')) problems += '\n';
            } else if (!o->out.empty() || !(o->err.empty() || o->err == kWaitingLine)) {
                // Nothing on standard error but, from the one that waited, the notice.
                ++unexpectedOutput;
                problems += "unexpected output: " + o->out + o->err + "\n";
            }
        }
        const bool aWaited = a.err == kWaitingLine;
        const bool bWaited = b.err == kWaitingLine;
        if (aWaited && bWaited) {
            ++unexpectedOutput;
            problems += "each waited for the other\n";
        }
        if (aWaited != bWaited) ++waited;

        std::string damage;
        const Version exe = classify(sandbox_.executable(), previousExecutable(), currentExecutable());
        const Version copy = classify(sandbox_.uninstaller(), previousInstaller(), currentInstaller());
        const Version icon = classify(sandbox_.icon(), logo(), logo());
        if (exe != Version::current) damage += std::string("executable: ") + versionName(exe) + "; ";
        if (copy != Version::current) damage += std::string("uninstaller: ") + versionName(copy) + "; ";
        if (icon != Version::previous) damage += std::string("icon: ") + versionName(icon) + "; ";
        const std::string state = corvane::testing::exists(sandbox_.statePath())
                                      ? corvane::testing::readFile(sandbox_.statePath())
                                      : std::string();
        if (const auto kept = keepsAgentMembers(state, sandbox_.previousState()); !kept) {
            damage += std::string("state.json: ") + kept.message() + "; ";
        } else if (state == sandbox_.previousState()) {
            damage += "state.json was not rewritten; ";
        }
        for (const std::string& left : sandbox_.leftoverTemporaries()) damage += "left: " + left + "; ";
        if (!damage.empty()) ++damagedPairs;

        if ((!problems.empty() || !damage.empty()) && reported++ < 5) {
            ADD_FAILURE() << "pair " << pair << ":\n" << problems << damage;
        }
    }
    std::printf("[reliability] %d concurrent pairs, %d with one installer waiting for the other; "
                "%d failed runs, %d runs with unexpected output, %d pairs left a damaged installation\n",
                pairs, waited, failedRuns, unexpectedOutput, damagedPairs);
    EXPECT_EQ(failedRuns, 0);
    EXPECT_EQ(unexpectedOutput, 0);
    EXPECT_EQ(damagedPairs, 0);
    // Pairs that never overlapped would not have tested anything.
    EXPECT_GT(waited, 0);
}

}  // namespace
}  // namespace corvane::reliability
