// The real agent on port 8844 telling a phone of a stopped miner, through a
// Telegram fake (CORVANE_TELEGRAM_API) and a web hook receiver of our own,
// both HTTPS on 127.0.0.1 with certificates of an authority made for the
// test and trusted through SSL_CERT_FILE: one message per channel, a
// receiver that was down served when it comes back (across a restart of
// the agent too), a certificate that is not right refused and shown in the
// alert log, and the bot's token in no answer, log or state.json. The
// simulated miners live on 127.0.53.x.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "eventually.h"
#include "miner_sim_client.h"
#include "run_program.h"
#include "test_env.h"
#include "test_tls.h"
#include "time_limits.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "5550009876:AAPhoneTestTokenThatMustStayHidden_q7";
// What the masked form ("…n_q7") leaves out of the token: never shown.
constexpr const char* kTokenHidden = "AAPhoneTestTokenThatMustStayHidden";
constexpr const char* kChat = "-100987654";
constexpr const char* kHookPath = "/hooks/phone-secret-path-4d3c";

constexpr const char* kFirst = "127.0.53.1:4028";
constexpr const char* kSecond = "127.0.53.2:4028";

// What the Bot API answers a message it took.
const Answer kTelegramTook{.status = 200, .body = R"({"ok":true,"result":{"message_id":1,"chat":{"id":-100987654}}})"};

// One message as a receiver got it: the Telegram fake's text or the web
// hook's JSON.
json bodyOf(const ReceivedRequest& request) { return json::parse(request.body, nullptr, false); }

// What a message told, as "started 127.0.53.1:4028", read from the web
// hook's JSON or the bot's text; "test" for the settings page's button, "?"
// for anything else.
std::string told(const ReceivedRequest& request) {
    const json body = bodyOf(request);
    if (!body.is_object()) return "?";
    if (body.contains("event")) {
        if (body["event"] == "test") return "test";
        return body["event"].get<std::string>() + " " + body.value("device", "");
    }
    const std::string text = body.value("text", "");
    if (text.starts_with("Teste do Corvane")) return "test";
    const std::string event = text.starts_with("Offline resolvido: ") ? "ended"
                              : text.starts_with("Offline: ")         ? "started"
                                                                      : "?";
    for (const char* device : {kFirst, kSecond}) {
        if (text.find(std::string("(") + device + ")") != std::string::npos) return event + " " + device;
    }
    return "?";
}

// The alert messages a receiver got (not the test button's), in order.
std::vector<ReceivedRequest> alertMessages(const TestReceiver& receiver) {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : receiver.requests()) {
        if (told(r) != "test") out.push_back(r);
    }
    return out;
}

// What those messages told, in order.
std::vector<std::string> toldBy(const TestReceiver& receiver) {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : alertMessages(receiver)) out.push_back(told(r));
    return out;
}

// Whether the receiver's latest alert message told `what`.
bool lastTold(const TestReceiver& receiver, const std::string& what) {
    const std::vector<std::string> all = toldBy(receiver);
    return !all.empty() && all.back() == what;
}

class AgentPhone : public IsolatedHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(agentPortFree());
        ca_.writeCertificate(caFile());
        ASSERT_FALSE(sim_.start({{"127.0.53.1", 4028, "antminer-s19-bmminer"},
                                 {"127.0.53.2", 4028, "antminer-s17-hiveon"}}))
            << sim_.errorOutput();
        // Offline after 6 s without an answer, as the other agent tests.
        writeStateFile(home(), R"({"settings":{"pollSeconds":1,"offlineMinutes":0.1},)"
                               R"("devices":[{"host":"127.0.53.1","name":"S19 do galpão","group":"galpão"},)"
                               R"({"host":"127.0.53.2","name":"S17 dos fundos"}]})");
    }

    // Every case ends with the secrets nowhere but in the requests to the
    // receivers.
    void TearDown() override {
        std::string logs;
        for (int i = 0; i < agents_; ++i) logs += readFile(logPath(i));
        const std::string state = exists(stateFilePath(home())) ? readFile(stateFilePath(home())) : "";
        for (const auto& [what, text] : {std::pair{"answers", shown_}, {"logs", logs}, {"state.json", state}}) {
            SCOPED_TRACE(what);
            for (const char* secret : {kToken, kTokenHidden, "phone-secret-path"}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
            }
        }
    }

    std::string caFile() const { return tmp() + "/test-ca.pem"; }
    std::string logPath(int run) const { return tmp() + "/agent-" + std::to_string(run) + ".log"; }

    // The agent, its bot at `telegram`; each run logs to a file of its own.
    std::unique_ptr<AgentProcess> startAgent(const std::string& telegram) {
        std::vector<std::string> env = isolatedEnv(home(), tmp(), bin());
        env.push_back("SSL_CERT_FILE=" + caFile());
        env.push_back("CORVANE_TELEGRAM_API=" + telegram);
        auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--no-browser"}, env, logPath(agents_++));
        EXPECT_TRUE(agent->waitUntilServing(scaledLimit(10s)));
        return agent;
    }

    // A call to the agent whose answer is kept for the look for secrets.
    ApiReply ask(std::string_view method, const std::string& target, const std::string& body = "") {
        const HttpReply reply = agentRequest(method, target, body);
        shown_ += reply.body;
        return {reply.status, reply.body.empty() ? json() : json::parse(reply.body, nullptr, false)};
    }

    // The bot and one web hook in JSON at `hookOrigin`, through the page's PUT.
    void configure(const std::string& hookOrigin) {
        const json notify = {{"telegram", {{"enabled", true}, {"botToken", kToken}, {"chatId", kChat}}},
                             {"webhooks", json::array({{{"url", hookOrigin + kHookPath}, {"format", "json"}}})},
                             {"kinds", {"offline"}}};
        const ApiReply saved = ask("PUT", "/api/settings", json{{"notify", notify}}.dump());
        ASSERT_EQ(saved.status, 200) << saved.body.dump();
        EXPECT_EQ(saved.body["notify"]["telegram"]["botToken"], "…n_q7") << saved.body.dump();
        EXPECT_EQ(saved.body["notify"]["telegram"]["chatId"], kChat);
    }

    // The phone deliveries of `device`'s latest offline alert in the alert
    // log, every row; empty while there is none.
    json deliveryRows(const std::string& device) {
        const ApiReply log = ask("GET", "/api/alerts");
        if (log.status != 200) return json::array();
        for (const json& alert : log.body["alerts"]) {
            if (alert["device"] == device && alert["kind"] == "offline") return alert["deliveries"];
        }
        return json::array();
    }

    // The same rows of one event ("started", "ended") by channel
    // ("telegram", "webhook:0").
    json deliveries(const std::string& device, const char* event = "started") {
        json byChannel = json::object();
        for (const json& d : deliveryRows(device)) {
            if (d["event"] == event) byChannel[d["channel"].get<std::string>()] = d;
        }
        return byChannel;
    }

    bool bothIn(const std::string& device, const char* state, const char* event = "started") {
        const json d = deliveries(device, event);
        return d.size() == 2 && d["telegram"]["state"] == state && d["webhook:0"]["state"] == state;
    }

    // Both channels tried and failed once: waiting, with the error.
    bool bothWaitingWithAnError(const std::string& device) {
        const json d = deliveries(device);
        return bothIn(device, "waiting") && d["telegram"]["error"].is_string() && d["webhook:0"]["error"].is_string();
    }

    TestAuthority ca_;
    MinerSim sim_;
    std::string shown_;  // every answer of the agent
    int agents_ = 0;
};

// A miner that stops is told once on each channel, in the words each one
// takes, and its return after that.
TEST_F(AgentPhone, AStoppedMinerIsToldOncePerChannel) {
    TestReceiver telegram(ca_.issue({"localhost"}, {"127.0.0.1"}));
    telegram.setAnswer(kTelegramTook);
    TestReceiver hook(ca_.issue({"localhost"}, {"127.0.0.1"}));
    hook.setAnswer({.status = 204, .body = ""});
    const auto agent = startAgent(telegram.url());
    ASSERT_NO_FATAL_FAILURE(configure(hook.url()));
    ASSERT_TRUE(eventually([&] { return agentDevice(kFirst).value("online", false); }, scaledLimit(10s), 50ms));

    // The settings page's button reaches both.
    const ApiReply tested = ask("POST", "/api/notify/test", "{}");
    ASSERT_EQ(tested.status, 200);
    EXPECT_EQ(tested.body["results"],
              (json{{{"channel", "telegram"}, {"ok", true}}, {{"channel", "webhook:0"}, {"ok", true}}}));

    ASSERT_FALSE(sim_.stopMiner(kFirst));
    const std::string started = std::string("started ") + kFirst;
    ASSERT_TRUE(eventually([&] { return lastTold(telegram, started) && lastTold(hook, started); }, scaledLimit(30s),
                           100ms));
    ASSERT_TRUE(eventually([&] { return bothIn(kFirst, "sent"); }, scaledLimit(10s), 100ms))
        << deliveries(kFirst).dump();

    // Back: its end follows on each channel. Anything sent twice would have
    // come before it, the channel's messages going out in order.
    ASSERT_FALSE(sim_.startMiner(kFirst));
    const std::string ended = std::string("ended ") + kFirst;
    ASSERT_TRUE(eventually([&] { return lastTold(telegram, ended) && lastTold(hook, ended); }, scaledLimit(40s),
                           100ms));
    const std::vector<std::string> once{started, ended};
    EXPECT_EQ(toldBy(telegram), once);
    EXPECT_EQ(toldBy(hook), once);

    const std::vector<ReceivedRequest> toBot = alertMessages(telegram);
    ASSERT_EQ(toBot.size(), 2u);
    for (const ReceivedRequest& r : toBot) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, std::string("/bot") + kToken + "/sendMessage");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(bodyOf(r)["chat_id"], kChat);
        EXPECT_NE(bodyOf(r)["text"].get<std::string>().find("S19 do galpão"), std::string::npos) << r.body;
    }

    const std::vector<ReceivedRequest> toHook = alertMessages(hook);
    ASSERT_EQ(toHook.size(), 2u);
    const json log = ask("GET", "/api/alerts").body["alerts"];
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["device"], kFirst);
    const json expected[] = {
        {{"event", "started"}, {"ended", nullptr}},
        {{"event", "ended"}, {"ended", log[0]["ended"]}},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ReceivedRequest& r = toHook[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, kHookPath);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const json body = bodyOf(r);
        EXPECT_EQ(body["event"], expected[i]["event"]) << r.body;
        EXPECT_EQ(body["kind"], "offline");
        EXPECT_EQ(body["device"], kFirst);
        EXPECT_EQ(body["name"], "S19 do galpão");
        EXPECT_EQ(body["group"], "galpão");
        EXPECT_EQ(body["started"], log[0]["since"]);
        EXPECT_EQ(body["ended"], expected[i]["ended"]);
        EXPECT_TRUE(body["text"].is_string() && body["title"].is_string()) << r.body;
    }
    EXPECT_EQ(bodyOf(toHook[0])["title"], "Offline");
    EXPECT_TRUE(log[0]["ended"].is_string()) << log.dump();

    // In the log: each event once on each channel, all sent.
    ASSERT_TRUE(eventually([&] { return bothIn(kFirst, "sent", "ended"); }, scaledLimit(10s), 100ms))
        << deliveryRows(kFirst).dump();
    const json rows = deliveryRows(kFirst);
    EXPECT_EQ(rows.size(), 4u) << rows.dump();
    for (const json& row : rows) {
        EXPECT_EQ(row["state"], "sent") << row.dump();
        EXPECT_TRUE(row["at"].is_string()) << row.dump();
        EXPECT_EQ(row["error"], nullptr) << row.dump();
    }
    EXPECT_EQ(toldBy(telegram), once);
    EXPECT_EQ(toldBy(hook), once);
    EXPECT_EQ(ask("GET", "/api/settings").status, 200);
    EXPECT_EQ(agent->stop(SIGTERM, 10s).code, 0);
}

// Both receivers down when the alert starts: what the queue keeps for them
// goes out by its back-off (5 s, then 10 s, 20 s...) once each is back, the
// web hook's after the agent was stopped and started again meanwhile. The
// outages are seconds rather than the minutes of the field, the back-off
// being the same; then another miner's alert follows, which a message sent
// twice would have come before.
TEST_F(AgentPhone, AReceiverThatWasDownGetsTheMessageWhenItComesBack) {
    const KeyAndCertificate identity = ca_.issue({"localhost"}, {"127.0.0.1"});
    std::uint16_t telegramPort = 0;
    std::uint16_t hookPort = 0;
    {
        TestReceiver telegram(identity);
        TestReceiver hook(identity);
        telegramPort = telegram.port();
        hookPort = hook.port();
    }  // both down from here
    const std::string telegramUrl = "https://127.0.0.1:" + std::to_string(telegramPort);
    auto agent = startAgent(telegramUrl);
    ASSERT_NO_FATAL_FAILURE(configure("https://127.0.0.1:" + std::to_string(hookPort)));
    ASSERT_TRUE(eventually([&] { return agentDevice(kFirst).value("online", false); }, scaledLimit(10s), 50ms));

    ASSERT_FALSE(sim_.stopMiner(kFirst));
    ASSERT_TRUE(eventually([&] { return bothWaitingWithAnError(kFirst); }, scaledLimit(30s), 100ms))
        << deliveries(kFirst).dump();
    const json waiting = deliveries(kFirst);
    for (const char* channel : {"telegram", "webhook:0"}) {
        SCOPED_TRACE(channel);
        EXPECT_TRUE(waiting[channel]["nextTry"].is_string()) << waiting.dump();
        EXPECT_EQ(waiting[channel]["at"], nullptr);
        EXPECT_EQ(waiting[channel]["event"], "started");
    }

    // The bot is back while the agent runs.
    TestReceiver telegram(identity, "127.0.0.1", telegramPort);
    telegram.setAnswer(kTelegramTook);
    ASSERT_TRUE(telegram.waitFor(1, scaledLimit(40s))) << deliveries(kFirst).dump();
    ASSERT_TRUE(eventually([&] { return deliveries(kFirst)["telegram"]["state"] == "sent"; }, scaledLimit(5s), 100ms));

    // The web hook's message still waits when the agent stops; the next
    // agent sends it once the hook is back.
    EXPECT_EQ(deliveries(kFirst)["webhook:0"]["state"], "waiting");
    ASSERT_EQ(agent->stop(SIGTERM, 10s).code, 0);
    agent = startAgent(telegramUrl);
    EXPECT_EQ(deliveries(kFirst)["webhook:0"]["state"], "waiting");
    TestReceiver hook(identity, "127.0.0.1", hookPort);
    hook.setAnswer({.status = 200, .body = "ok", .contentType = "text/plain"});
    ASSERT_TRUE(hook.waitFor(1, scaledLimit(60s))) << deliveries(kFirst).dump();
    ASSERT_TRUE(eventually([&] { return bothIn(kFirst, "sent"); }, scaledLimit(5s), 100ms))
        << deliveries(kFirst).dump();

    ASSERT_FALSE(sim_.stopMiner(kSecond));
    const std::string second = std::string("started ") + kSecond;
    ASSERT_TRUE(eventually([&] { return lastTold(telegram, second) && lastTold(hook, second); }, scaledLimit(30s),
                           100ms));
    ASSERT_TRUE(eventually([&] { return bothIn(kSecond, "sent"); }, scaledLimit(5s), 100ms))
        << deliveries(kSecond).dump();
    const std::vector<std::string> inOrder{std::string("started ") + kFirst, second};
    EXPECT_EQ(toldBy(telegram), inOrder);
    EXPECT_EQ(toldBy(hook), inOrder);
    // One row per channel for each alert in the log.
    EXPECT_EQ(deliveryRows(kFirst).size(), 2u) << deliveryRows(kFirst).dump();
    EXPECT_EQ(deliveryRows(kSecond).size(), 2u) << deliveryRows(kSecond).dump();
    EXPECT_EQ(agent->stop(SIGTERM, 10s).code, 0);
}

// A receiver whose certificate another authority signed, and one whose
// certificate names another host: neither is sent anything, and the alert
// log and the test button say why.
TEST_F(AgentPhone, AWrongCertificateIsRefusedAndShown) {
    TestAuthority stranger("Some Other CA");
    TestReceiver telegram(stranger.issue({"localhost"}, {"127.0.0.1"}));
    telegram.setAnswer(kTelegramTook);
    TestReceiver hook(ca_.issue({"hooks.elsewhere.test"}, {"127.0.0.2"}));
    const auto agent = startAgent(telegram.url());
    ASSERT_NO_FATAL_FAILURE(configure(hook.url()));
    ASSERT_TRUE(eventually([&] { return agentDevice(kFirst).value("online", false); }, scaledLimit(10s), 50ms));

    ASSERT_FALSE(sim_.stopMiner(kFirst));
    ASSERT_TRUE(eventually([&] { return bothWaitingWithAnError(kFirst); }, scaledLimit(30s), 100ms))
        << deliveries(kFirst).dump();
    const json shown = deliveries(kFirst);
    for (const char* channel : {"telegram", "webhook:0"}) {
        SCOPED_TRACE(channel);
        const std::string error = shown[channel]["error"];
        EXPECT_NE(error.find("certificado recusado"), std::string::npos) << error;
        EXPECT_TRUE(shown[channel]["nextTry"].is_string()) << shown.dump();
    }

    const ApiReply tested = ask("POST", "/api/notify/test", "{}");
    ASSERT_EQ(tested.status, 200);
    ASSERT_EQ(tested.body["results"].size(), 2u) << tested.body.dump();
    for (const json& result : tested.body["results"]) {
        SCOPED_TRACE(result.dump());
        EXPECT_EQ(result["ok"], false);
        EXPECT_NE(result["error"].get<std::string>().find("certificado recusado"), std::string::npos);
    }

    // The agent reached each of them (the alert and the button) and stopped
    // at the handshake; the receiver counts a refusal a moment after the
    // agent gave up.
    EXPECT_TRUE(eventually([&] { return telegram.failedHandshakes() >= 2; }, scaledLimit(5s), 50ms))
        << telegram.failedHandshakes();
    EXPECT_TRUE(eventually([&] { return hook.failedHandshakes() >= 2; }, scaledLimit(5s), 50ms))
        << hook.failedHandshakes();
    EXPECT_TRUE(telegram.requests().empty());
    EXPECT_TRUE(hook.requests().empty());
    EXPECT_EQ(agent->stop(SIGTERM, 10s).code, 0);
}

}  // namespace
}  // namespace corvane::testing
