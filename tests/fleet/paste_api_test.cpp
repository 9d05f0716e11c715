// POST /api/devices/paste in process, through the same router and handler
// the agent serves, against a state.json in a temporary HOME: a whole list
// is added in one write, or nothing at all.
#include "monitor/web/paste_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "monitor/fleet/device_limits.h"
#include "monitor/web/api.h"
#include "agent_state.h"
#include "test_env.h"

namespace corvane::monitor::web {
namespace {

using nlohmann::json;

// Requests go straight to the handler, with no socket between. Member order matters: control is
// built from list and fleet, and its callback writes to targets, so it is declared after all three
// and destroyed before them. The state path is worked out while the fixture is constructed, after
// the base class but before any SetUp().
class PasteApi : public testing::IsolatedHomeTest {
protected:
    // control starts while the list is still unloaded. A test that needs listed devices writes the
    // state file first and then calls list.load() itself.
    PasteApi() {
        control.start();
        http::Router router;
        ApiContext context;
        context.control = &control;
        context.fleet = &fleet;
        addApiRoutes(router, context);
        handler = apiHandler(std::move(router));
    }

    struct Answer {
        int status = 0;
        json body;
    };
    // Sends the text as the "text" member; dump() escapes its line feeds and quotes, so a test can
    // write a list as it would be pasted. Both target and path are set because no server parses
    // the request line here. The answer is parsed without exceptions: a body that is not JSON
    // gives a discarded value instead of throwing.
    Answer paste(const std::string& text) {
        http::Request req;
        req.method = "POST";
        req.target = req.path = "/api/devices/paste";
        req.body = json{{"text", text}}.dump();
        http::Response res;
        handler(req, res);
        return {res.status, json::parse(res.content(), nullptr, false)};
    }

    // The raw text rather than parsed JSON, so comparing it before and after a request also
    // notices changed spacing or member order.
    std::string stateText() const { return testing::readFile(testing::stateFilePath(home())); }

    std::vector<std::string> listedIds() const {
        std::vector<std::string> ids;
        for (const fleet::Device& d : list.view().content.devices) ids.push_back(d.id());
        return ids;
    }

    std::vector<std::string> targetIds() const {
        std::vector<std::string> ids;
        for (const auto& t : targets) ids.push_back(t.id);
        return ids;
    }

    fleet::DeviceList list{state::statePath()};
    fleet::Fleet fleet;
    std::vector<poll::PollTarget> targets;
    // Stands in for the poller: it keeps the latest target list it was handed and ignores the
    // interval, which lets a test see what would be polled.
    fleet::FleetControl control{list, fleet, [this](std::vector<poll::PollTarget> t, std::chrono::milliseconds) {
                                    targets = std::move(t);
                                }};
    http::Handler handler;
};

TEST_F(PasteApi, AddsEveryLineInOneGo) {
    testing::writeStateFile(home(), R"({"devices":[{"host":"127.0.5.9","name":"antigo"}],"settings":{"pollSeconds":5}})");
    list.load();
    const Answer answer = paste(
        "# rack 1\n127.0.5.1;S19 #1;rack 1\n127.0.5.2:4029;S19 #2;rack 1\n\n127.0.5.9;renomeado\n"
        "127.0.5.1;S19 #1;rack 1\nminer-3.local\n");
    ASSERT_EQ(answer.status, 201) << answer.body.dump();
    EXPECT_EQ(answer.body["added"], json({"127.0.5.1:4028", "127.0.5.2:4029", "miner-3.local:4028"}));
    // A listed address with a different name is no error: it is reported and keeps its old name.
    // "repeated" is for copies within the pasted text and points to the line that was kept.
    EXPECT_EQ(answer.body["alreadyListed"], json::parse(R"([{"line":5,"id":"127.0.5.9:4028"}])"));
    EXPECT_EQ(answer.body["repeated"], json::parse(R"([{"line":6,"firstLine":2}])"));

    // Saved, the listed one untouched, the other members kept, and polled.
    const json state = json::parse(stateText());
    ASSERT_EQ(state["devices"].size(), 4u);
    EXPECT_EQ(state["devices"][0], json({{"host", "127.0.5.9"}, {"name", "antigo"}}));
    EXPECT_EQ(state["devices"][2]["name"], "S19 #2");
    EXPECT_EQ(state["devices"][2]["group"], "rack 1");
    EXPECT_EQ(state["devices"][2]["port"], 4029);
    EXPECT_EQ(state["settings"]["pollSeconds"], 5);
    EXPECT_EQ(targetIds().size(), 4u);
    EXPECT_EQ(fleet.devices(fleet::WallClock::now()).size(), 4u);

    // Pasted again: nothing new, nothing written.
    const std::string before = stateText();
    const Answer again = paste("127.0.5.1\n127.0.5.2:4029\n");
    // 200 rather than 201, since nothing was created.
    EXPECT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["added"], json::array());
    EXPECT_EQ(again.body["alreadyListed"].size(), 2u);
    EXPECT_EQ(stateText(), before);
}

TEST_F(PasteApi, ABadLineAddsNothingAndIsNamedByNumber) {
    const std::string initial = R"({"devices":[{"host":"127.0.5.9"}]})";
    testing::writeStateFile(home(), initial);
    list.load();
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> lines;
        const char* error;  // a part of "error"
    };
    const std::vector<Case> cases = {
        {"one bad address among good ones", "127.0.5.1\n127.0.5.2;b\n\n127.0.5.300;c\n127.0.5.4", {4},
         "a linha 4 não é válida"},
        {"a bad port and a bad name", "127.0.5.1:70000\n127.0.5.2\n127.0.5.3;" + std::string(65, 'x'), {1, 3},
         "2 linhas não são válidas"},
        {"one address with two names", "127.0.5.1;a\n127.0.5.1;b", {2}, "linha 1"},
    };
    // All cases share one list and one file. That works because a refused paste must leave both as
    // they were, which is checked at the end of every round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = paste(c.text);
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body["error"].get<std::string>().find(c.error), std::string::npos) << answer.body.dump();
        EXPECT_NE(answer.body["error"].get<std::string>().find("nada foi adicionado"), std::string::npos);
        std::vector<std::size_t> lines;
        for (const json& line : answer.body["lines"]) {
            lines.push_back(line["line"]);
            EXPECT_FALSE(line["error"].get<std::string>().empty());
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(answer.body["invalidLines"], c.lines.size());
        EXPECT_EQ(stateText(), initial);
        EXPECT_EQ(listedIds(), std::vector<std::string>{"127.0.5.9:4028"});
    }
}

// No state file is written beforehand, so the last check shows that none of the refused requests
// created one.
TEST_F(PasteApi, RefusesWhatIsNoList) {
    struct Case {
        const char* what;
        std::string body;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no text", R"({})", "\"text\""},
        {"text of another type", R"({"text":["127.0.5.1"]})", "\"text\""},
        {"not an object", R"("127.0.5.1")", "\"text\""},
        {"only blank lines and comments", R"({"text":"\n# nada\n  \n"})", "nenhum equipamento"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand because paste() always wraps its argument in a valid "text" member, which
        // most of these bodies must lack.
        http::Request req;
        req.method = "POST";
        req.target = req.path = "/api/devices/paste";
        req.body = c.body;
        http::Response res;
        handler(req, res);
        EXPECT_EQ(res.status, 400);
        const json body = json::parse(res.content(), nullptr, false);
        EXPECT_NE(body.value("error", "").find(c.error), std::string::npos) << res.content();
    }
    EXPECT_FALSE(testing::exists(testing::stateFilePath(home())));
}

TEST_F(PasteApi, AListThatWouldPassTheLimitAddsNothing) {
    std::string state = R"({"devices":[)";
    // Fills the list to two short of the limit, each address made from its index: 300 gives
    // 127.1.1.44. Adding 2 to i, instead of taking 2 from the limit, keeps the unsigned comparison
    // from wrapping for a small limit.
    for (std::size_t i = 0; i + 2 < fleet::kMaxDevices; ++i) {
        if (i > 0) state += ',';
        state += R"({"host":"127.1.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) + R"("})";
    }
    state += "]}";
    testing::writeStateFile(home(), state);
    list.load();
    ASSERT_EQ(list.view().content.devices.size(), fleet::kMaxDevices - 2);

    // Three new ones where two fit: none.
    const Answer over = paste("127.0.7.1\n127.0.7.2\n127.0.7.3\n");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body["error"],
              "com 3 equipamentos novos a lista passaria do máximo de 65536; nada foi adicionado");
    EXPECT_EQ(list.view().content.devices.size(), fleet::kMaxDevices - 2);
    EXPECT_EQ(stateText(), state);

    // Listed ones do not count against it: two new ones fill the list.
    const Answer fits = paste("127.1.0.0\n127.0.7.1\n127.0.7.2\n127.1.0.1\n");
    EXPECT_EQ(fits.status, 201) << fits.body.dump();
    EXPECT_EQ(fits.body["added"], json({"127.0.7.1:4028", "127.0.7.2:4028"}));
    EXPECT_EQ(list.view().content.devices.size(), fleet::kMaxDevices);
    // The full list refuses even one more, and the message changes to the singular.
    const Answer full = paste("127.0.7.3");
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.body["error"], "com 1 equipamento novo a lista passaria do máximo de 65536; nada foi adicionado");
}

}  // namespace
}  // namespace corvane::monitor::web
