// The check that keeps every agent a test starts on this machine.
#include "loopback_guard.h"

#include <gtest/gtest.h>

#include "agent_state.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

// Both helpers build on home(), so the file that writeState() writes is the one the HOME entry of
// agentEnv() leads the guard to. Pointing either one elsewhere would leave the guard reading a
// different file from the one under test.
class LoopbackGuard : public IsolatedHomeTest {
protected:
    std::vector<std::string> agentEnv() const { return {"HOME=" + home(), "PATH=" + bin()}; }
    void writeState(std::string_view content) { writeStateFile(home(), content); }
};

TEST_F(LoopbackGuard, LetsOnlyLoopbackDeviceListsThrough) {
    struct Case {
        const char* state;
        bool allowed;
    };
    const Case cases[] = {
        {R"({"devices":[{"host":"127.0.5.1","port":4028},{"host":"::1"},{"host":"localhost"}]})", true},
        {R"({"devices":[{"host":"[::1]"},{"host":"::ffff:127.0.0.9"}],"note":"10.0.0.1"})", true},
        {R"({"devices":[{"ip":"127.0.5.50","tags":["rack-2"]}]})", true},
        {R"({"devices":[{"host":"192.168.0.50"}]})", false},
        {R"({"devices":[{"ip":"10.0.0.5","name":"S19"}]})", false},
        {R"({"devices":["172.16.0.1"]})", false},
        {R"({"devices":[{"host":"2001:db8::7"}]})", false},
        {R"({"devices":[{"host":"miner.local"}]})", false},
        {R"({"devices":{"host":"8.8.8.8"}})", false},
        {"{ not json", true},
    };
    // Each round overwrites the same state file, so an answer remembered from an earlier call
    // would fail here. mayStart() follows the list only for the agent's program; /usr/bin/true may
    // start even beside a refused list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        writeState(c.state);
        EXPECT_EQ(static_cast<bool>(devicesStayOnLoopback(agentEnv())), c.allowed);
        EXPECT_EQ(static_cast<bool>(mayStart("/x/corvane-monitor", agentEnv())), c.allowed);
        EXPECT_TRUE(mayStart("/usr/bin/true", agentEnv()));
    }
}

TEST_F(LoopbackGuard, ChecksTheFileTheAgentWouldRead) {
    makeDirs(root() / "xdg/Corvane");
    writeFile(root() / "xdg/Corvane/state.json", R"({"devices":[{"host":"192.168.0.50"}]})");
    // Nothing was written under HOME, and a missing file refuses nothing. An absolute
    // XDG_CONFIG_HOME takes the place of HOME, while a relative one is ignored and HOME counts
    // again.
    EXPECT_TRUE(devicesStayOnLoopback(agentEnv()));
    EXPECT_FALSE(devicesStayOnLoopback({"HOME=" + home(), "XDG_CONFIG_HOME=" + root() / "xdg"}));
    EXPECT_TRUE(devicesStayOnLoopback({"HOME=" + home(), "XDG_CONFIG_HOME=relative"}));
    EXPECT_TRUE(devicesStayOnLoopback({}));
}

}  // namespace
}  // namespace corvane::testing
