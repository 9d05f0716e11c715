// The notification routes of the agent's API, answered in process by the
// same router the server uses: settings with their secrets masked, the test
// button, and the deliveries in the alert log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "common/http/router.h"
#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "monitor/notify/dispatcher.h"
#include "monitor/poll/poll_stats.h"
#include "monitor/web/agent_routes.h"
#include "monitor/web/notify_api.h"
#include "notify_fakes.h"
#include "test_env.h"

namespace corvane::monitor::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tail "q7w8" is what a mask may show; "AAEverySecret" is the part the tests search for in
// every answer and in the stored settings.
constexpr const char* kToken = "987654321:AAEverySecretBotToken_q7w8";
// Used as the path of the first web hook. Its mask ends in "a1b2", while "very-secret" must not
// appear in an answer.
constexpr const char* kHookSecret = "/hooks/very-secret-path-a1b2";

// Every test talks to the routes through call(), which also gathers the answers, and then looks
// behind them at the fleet, the dispatcher, the keeper and the value handed over for saving.
class NotifyApiTest : public ::testing::Test {
protected:
    // The order matters: the raw store pointer is taken before the store moves into the recorder,
    // which leaves store_ null, and the dispatcher opens the same history file after the store has
    // opened it. The routes hold plain pointers to members of this fixture.
    NotifyApiTest() {
        store_ = history::Store::open(dir_ / "history.sqlite3");
        storePtr_ = store_.get();
        recorder_ = std::make_unique<history::Recorder>(std::move(store_), 1000ms);
        dispatcher_ = std::make_unique<Dispatcher>(Outbox::open(dir_ / "history.sqlite3", 500ms), sender());
        // The callback only counts how often settings were applied. The channels a test later
        // finds in the dispatcher do not come through it.
        api_ = std::make_unique<web::NotifyApi>(config_, *dispatcher_, [this](const NotifySettings&) { ++applied_; });
        web::AgentRoutes routes;
        routes.fleet = &fleet_;
        routes.history = recorder_.get();
        routes.pollStats = &pollStats_;
        routes.notify = api_.get();
        // Rule settings go straight into the fleet and the save succeeds, so a test can read
        // fleet_.settings() to see whether a PUT got this far.
        routes.saveSettings = [this](const rules::Settings& s) {
            fleet_.setSettings(s);
            return Error{};
        };
        web::addAgentRoutes(router_, routes);
    }

    // Telegram answers; a web hook fails, quoting its whole address as a
    // careless sender might.
    Sender sender() {
        return [this](const Channel& channel, const Message& message, std::chrono::milliseconds) {
            {
                std::lock_guard lock(sentMutex_);  // the test button sends on threads of its own
                sent_.push_back(channel.id + ": " + message.text);
            }
            if (channel.kind == ChannelKind::webhook) {
                // The false marks the failure as not permanent, so a queued message stays waiting
                // for another try instead of ending as failed.
                return SendOutcome{Error::message("HTTP 503 de " + channel.url), false};
            }
            return SendOutcome{};
        };
    }

    // Runs one request through the router without a socket. Every body is added to answers_, so a
    // search for a secret at the end of a test covers all the calls made before it.
    http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
        http::Request req;
        req.method = method;
        req.target = path;
        req.path = path;
        req.body = body;
        http::Response res;
        router_.serve(req, res);
        answers_ += std::string(res.content()) + "\n";
        return res;
    }

    // A body that is not JSON makes parse throw, which fails the test.
    json bodyOf(const http::Response& res) { return json::parse(res.content()); }

    // Gives three channels: Telegram, a hook on this machine and a hook on another address. The
    // pair of hooks lets one request show both values of the plain HTTP warning.
    std::string settingsWithChannels() const {
        return json{{"pollSeconds", 20},
                    {"notify",
                     {{"telegram", {{"enabled", true}, {"botToken", kToken}, {"chatId", "42"}}},
                      {"webhooks", json::array({{{"url", std::string("http://127.0.0.1:9") + kHookSecret}, {"format", "json"}},
                                                {{"url", "http://10.1.2.3/hook-path"}, {"format", "ntfy"}}})},
                      {"dailySummary", "08:00"},
                      {"kinds", {"offline", "overheat"}}}}}
            .dump();
    }

    // Declared first so that it is destroyed last, after the recorder and the dispatcher that work
    // on the file inside it.
    corvane::testing::TempDir dir_;
    std::unique_ptr<history::Store> store_;
    // Points at the store that recorder_ took over, so it must not be used once the recorder is
    // gone.
    history::Store* storePtr_ = nullptr;
    std::unique_ptr<history::Recorder> recorder_;
    fleet::Fleet fleet_;
    poll::PollStats pollStats_;
    testing::MemoryKeeper keeper_;
    // The last value the notify settings handed over for saving, searched for secrets that should
    // have gone to keeper_ instead.
    state::json::Value stored_;
    NotifyConfig config_{&keeper_, [this](const state::json::Value& v) {
                             stored_ = v;
                             return Error{};
                         }};
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<web::NotifyApi> api_;
    http::Router router_;
    int applied_ = 0;
    std::mutex sentMutex_;
    std::vector<std::string> sent_;
    std::string answers_;  // every answer's body, for the check that no secret left
};

// Three calls in a row: a PUT with the full secrets, a GET that must mask them, and a PUT of the
// masked form, which must leave the real secrets in place.
TEST_F(NotifyApiTest, SettingsRoundTripWithSecretsMasked) {
    const auto put = call("PUT", "/api/settings", settingsWithChannels());
    ASSERT_EQ(put.status, 200) << put.content();
    EXPECT_EQ(applied_, 1);
    EXPECT_EQ(fleet_.settings().pollSeconds, 20);

    const json got = bodyOf(call("GET", "/api/settings"));
    EXPECT_EQ(got["pollSeconds"], 20);
    // This is the text MemoryKeeper::where() returns.
    EXPECT_EQ(got["secretsIn"], "file");
    const json& notify = got["notify"];
    EXPECT_EQ(notify["telegram"], (json{{"enabled", true}, {"botToken", "…q7w8"}, {"chatId", "42"}}));
    EXPECT_EQ(notify["webhooks"][0]["url"], "http://127.0.0.1:9/…a1b2");
    EXPECT_EQ(notify["webhooks"][0]["plainHttpLeavesMachine"], false);
    EXPECT_EQ(notify["webhooks"][1]["plainHttpLeavesMachine"], true);
    EXPECT_EQ(notify["dailySummary"], "08:00");
    EXPECT_EQ(notify["kinds"], (json{"offline", "overheat"}));

    // The page sends back what it was shown; the secrets stay.
    json again{{"notify", notify}};
    // Null turns the daily summary off. It is the one change in the second PUT, so anything else
    // that differs afterwards was lost on the way.
    again["notify"]["dailySummary"] = nullptr;
    const auto put2 = call("PUT", "/api/settings", again.dump());
    ASSERT_EQ(put2.status, 200) << put2.content();
    // The page sent "…q7w8" here. It has to be matched to the token already held, not saved as a
    // new one.
    EXPECT_EQ(keeper_.secrets.at("telegram.botToken"), kToken);
    const auto channels = dispatcher_->channels();
    ASSERT_EQ(channels.size(), 3u);
    // Telegram comes first in the channel list, then the hooks in the order of the settings.
    EXPECT_EQ(channels[0].botToken, kToken);
    EXPECT_EQ(channels[1].url, std::string("http://127.0.0.1:9") + kHookSecret);
    EXPECT_EQ(bodyOf(put2)["notify"]["dailySummary"], nullptr);

    // By now answers_ holds the bodies of both PUTs and of the GET.
    EXPECT_EQ(answers_.find("AAEverySecret"), std::string::npos) << answers_;
    EXPECT_EQ(answers_.find("very-secret"), std::string::npos) << answers_;
    // The value meant for the settings file has to be free of secrets too, not just the answers.
    const auto text = state::json::format(stored_);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("AAEverySecret"), std::string::npos) << *text;
    EXPECT_EQ(text->find("very-secret"), std::string::npos) << *text;
}

// One PUT carries rules and notify members together, and a fault in either must keep both from
// taking effect.
TEST_F(NotifyApiTest, AWrongNotifyMemberChangesNothing) {
    const auto put = call("PUT", "/api/settings",
                          R"({"pollSeconds": 30, "notify": {"telegram": {"enabled": true, "chatId": "1"}}})");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(bodyOf(put)["error"], "Telegram: informe o token do bot e o chat para ativar.");
    // The fleet still polls at the 10 seconds it started with; the valid 30 was turned down along
    // with the bad Telegram member.
    EXPECT_EQ(fleet_.settings().pollSeconds, 10);
    EXPECT_EQ(applied_, 0);
    EXPECT_TRUE(keeper_.secrets.empty());
    // And a wrong rules member keeps the notify member from being saved.
    EXPECT_EQ(call("PUT", "/api/settings", R"({"pollSeconds": 0, "notify": {"dailySummary": "09:00"}})").status, 400);
    // The summary time was valid, but the count shows that it was not applied beside the refused
    // pollSeconds of 0.
    EXPECT_EQ(applied_, 0);
}

TEST_F(NotifyApiTest, TheTestButtonAnswersEachChannelWithoutItsSecrets) {
    ASSERT_EQ(call("PUT", "/api/settings", settingsWithChannels()).status, 200);
    const auto res = call("POST", "/api/notify/test", "{}");
    ASSERT_EQ(res.status, 200);
    const json results = bodyOf(res)["results"];
    ASSERT_EQ(results.size(), 3u);
    // The whole object is compared, so a success must not carry an error member.
    EXPECT_EQ(results[0], (json{{"channel", "telegram"}, {"ok", true}}));
    EXPECT_EQ(results[1]["channel"], "webhook:0");
    EXPECT_EQ(results[1]["ok"], false);
    // The sender put the full address in its error; the answer keeps the host and port and cuts
    // the path to its last four characters.
    EXPECT_EQ(results[1]["error"], "HTTP 503 de http://127.0.0.1:9/…a1b2");
    EXPECT_EQ(answers_.find("very-secret"), std::string::npos) << answers_;
    // Sent at once, not queued: nothing waits afterwards.
    ASSERT_EQ(sent_.size(), 3u);
    // The sends run on several threads and may finish in any order. Sorting puts "telegram: "
    // ahead of the "webhook:" entries.
    std::sort(sent_.begin(), sent_.end());
    EXPECT_TRUE(sent_[0].starts_with("telegram: Teste do Corvane Monitor")) << sent_[0];
    // runDue() returns the time of the next try, so an empty result means the queue holds nothing.
    EXPECT_FALSE(dispatcher_->runDue());
}

TEST_F(NotifyApiTest, TheAlertLogShowsEachChannelsDelivery) {
    ASSERT_EQ(call("PUT", "/api/settings", settingsWithChannels()).status, 200);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
    // Two alerts are recorded, but the message below refers only to the first, so the log must
    // show one with deliveries and one without.
    storePtr_->recordAlertStart("127.0.0.1:4028", "offline", now - 60);
    storePtr_->recordAlertStart("127.0.0.1:4029", "offline", now - 30);
    // An Error converts to true when something failed, hence ASSERT_FALSE for success here and
    // below.
    ASSERT_FALSE(storePtr_->flush(now));
    Message m = testing::textMessage("Offline: 127.0.0.1:4028 não responde");
    // The reference repeats the device, kind and start time of the recorded alert. All three have
    // to agree for the delivery to appear beside it.
    ASSERT_FALSE(dispatcher_->enqueue(m, {AlertRef{"127.0.0.1:4028", "offline", now - 60}}));
    dispatcher_->runDue();

    const json log = bodyOf(call("GET", "/api/alerts"))["alerts"];
    ASSERT_EQ(log.size(), 2u);
    // The log is newest first: the alert of 30 seconds ago comes before the one of 60 seconds ago.
    EXPECT_EQ(log[0]["device"], "127.0.0.1:4029");
    // An alert without messages has an empty list, not a missing member.
    EXPECT_EQ(log[0]["deliveries"], json::array());
    const json& d = log[1]["deliveries"];
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["channel"], "telegram");
    EXPECT_EQ(d[0]["state"], "sent");
    EXPECT_TRUE(d[0]["at"].is_string());
    EXPECT_EQ(d[1]["channel"], "webhook:0");
    // The 503 was not permanent, so the row waits with a next try and the masked error of the last
    // one.
    EXPECT_EQ(d[1]["state"], "waiting");
    EXPECT_TRUE(d[1]["nextTry"].is_string());
    EXPECT_EQ(d[1]["error"], "HTTP 503 de http://127.0.0.1:9/…a1b2");
    EXPECT_EQ(answers_.find("very-secret"), std::string::npos) << answers_;
}

}  // namespace
}  // namespace corvane::monitor::notify
