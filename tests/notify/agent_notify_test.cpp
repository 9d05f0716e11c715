// The real agent on port 8844: the phone notification settings kept in
// state.json across a restart without their secrets, which no answer and no
// log line shows; the test button's answer for a channel that cannot be
// reached.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "loopback_http.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "5550001234:AAHighlySecretTokenForTests_z1y2";
constexpr const char* kHookSecret = "hooks/secret-path-for-tests-k9j8";

class AgentNotify : public IsolatedHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }
    std::vector<std::string> agentEnv() const { return isolatedEnv(home(), tmp(), bin()); }
    std::string logPath() const { return tmp() + "/agent.log"; }
};

TEST_F(AgentNotify, SettingsSurviveARestartAndSecretsAppearNowhere) {
    // Nothing listens on 127.0.0.1:9 (discard): every send there fails.
    const std::string hook = std::string("http://127.0.0.1:9/") + kHookSecret;
    const json plain = {{"webhooks", json::array({{{"url", "http://127.0.0.1:9"}, {"format", "discord"}}})},
                        {"dailySummary", "07:30"},
                        {"kinds", {"offline", "fanStopped"}}};
    std::string answers;
    {
        AgentProcess agent({"--no-browser"}, agentEnv(), logPath());
        ASSERT_TRUE(agent.waitUntilServing());
        const ApiReply saved = callAgent("PUT", "/api/settings", json{{"notify", plain}}.dump());
        ASSERT_EQ(saved.status, 200) << saved.body.dump();
        EXPECT_EQ(saved.body["notify"]["dailySummary"], "07:30");

        const ApiReply tested = callAgent("POST", "/api/notify/test", "{}");
        ASSERT_EQ(tested.status, 200) << tested.body.dump();
        ASSERT_EQ(tested.body["results"].size(), 1u);
        EXPECT_EQ(tested.body["results"][0]["channel"], "webhook:0");
        EXPECT_EQ(tested.body["results"][0]["ok"], false);
        EXPECT_TRUE(tested.body["results"][0]["error"].is_string());

        // Secrets: kept when there is somewhere to keep them, refused
        // otherwise; shown nowhere either way. The bot stays off: no test
        // reaches its real address.
        const json secret = {{"telegram", {{"enabled", false}, {"botToken", kToken}, {"chatId", "42"}}},
                             {"webhooks", json::array({{{"url", hook}, {"format", "json"}}})}};
        answers += callAgent("PUT", "/api/settings", json{{"notify", secret}}.dump()).body.dump();
        answers += callAgent("POST", "/api/notify/test", "{}").body.dump();
        answers += agentJson("/api/settings").dump();
        answers += agentJson("/api/alerts").dump();
        ASSERT_TRUE(agent.stop(SIGTERM, 10s).ended);
    }
    const std::string state = readFile(stateFilePath(home()));
    const json stored = json::parse(state)["settings"]["notify"];
    EXPECT_TRUE(stored.is_object()) << state;

    AgentProcess again({"--no-browser"}, agentEnv(), logPath() + ".2");
    ASSERT_TRUE(again.waitUntilServing());
    const json settings = agentJson("/api/settings");
    answers += settings.dump();
    EXPECT_EQ(settings["notify"]["dailySummary"], "07:30");
    EXPECT_EQ(settings["notify"]["kinds"], (json{"offline", "fanStopped"}));
    ASSERT_EQ(settings["notify"]["webhooks"].size(), 1u);
    EXPECT_TRUE(settings["notify"]["webhooks"][0]["url"].get<std::string>().starts_with("http://127.0.0.1:9"));
    ASSERT_TRUE(again.stop(SIGTERM, 10s).ended);

    const std::string logs = readFile(logPath()) + readFile(logPath() + ".2");
    for (const std::string& where : {answers, state, logs}) {
        EXPECT_EQ(where.find("AAHighlySecret"), std::string::npos) << where;
        EXPECT_EQ(where.find("secret-path-for-tests"), std::string::npos) << where;
    }
}

}  // namespace
}  // namespace corvane::testing
