// The agent's JSON API in process: requests through the same router and
// handler the agent serves, against a state.json in a temporary HOME.
// Addresses are only listed and parsed: no poller runs here.
#include "monitor/web/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/state/state_file.h"
#include "monitor/miners/family.h"
#include "agent_state.h"
#include "test_env.h"

namespace corvane::monitor::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// This instant is 2023-11-14T22:13:20Z. The tests place polls a little before it, so the times
// expected in answers are fixed text.
const fleet::WallClock::time_point kNow = fleet::WallClock::time_point(std::chrono::seconds(1700000000));

// True when every member of `expected` is in `actual` with the same value
// (objects compared the same way, member by member).
::testing::AssertionResult contains(const json& actual, const json& expected, const std::string& at = "") {
    // The check runs one way: members that only the actual object has are ignored, so a step can
    // name just those it cares about. The path grows with each level, giving messages such as
    // "/totals/online is 1, not 0".
    if (expected.is_object() && actual.is_object()) {
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key)) return ::testing::AssertionFailure() << at << "/" << key << " is missing";
            if (auto r = contains(actual[key], value, at + "/" + key); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    // Arrays and plain values must match whole, without the leniency given to objects. Numbers
    // compare by value across JSON's integer and floating types, so 0 matches 0.0.
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << " is " << actual.dump() << ", not " << expected.dump();
}

// Joins the real router, handler, device list and fleet without a socket or a poller. Tests play
// the poller's part by recording results in fleet, and read in targets and interval what a poller
// would have been told.
class AgentApi : public testing::IsolatedHomeTest {
protected:
    AgentApi() {
        // Runs before a test has written its state file, which is why tests that write one call
        // control.refresh() afterwards.
        control.start();
        http::Router router;
        ApiContext context;
        // The routes work on the fixture's own objects through these pointers, so a result
        // recorded in fleet shows up in the next answer.
        context.control = &control;
        context.fleet = &fleet;
        context.now = [] { return kNow; };
        context.status = [] {
            AgentStatus s;
            s.version = "1.0.9";
            return s;
        };
        addApiRoutes(router, context);
        // The router is moved into the handler, so the routes have to be added before this point.
        handler = apiHandler(std::move(router));
    }

    std::string statePath() const { return testing::stateFilePath(home()); }

    // raw is kept beside the parsed body because headers and the shared buffer can only be checked
    // there. body stays null when the answer has no content.
    struct Answer {
        int status = 0;
        json body;
        http::Response raw;
    };
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Splits the target at the question mark: "/api/devices?since=5" gives the path
        // "/api/devices" and the query "since=5". Nothing is decoded here, so percent-encoded ids
        // reach the handler as written.
        http::Request req;
        req.method = method;
        req.target = path;
        req.path = path.substr(0, path.find('?'));
        if (path.find('?') != std::string::npos) req.rawQuery = path.substr(path.find('?') + 1);
        req.headers = std::move(headers);
        req.body = body;
        Answer answer;
        handler(req, answer.raw);
        answer.status = answer.raw.status;
        // Reads content() because a device list may travel in the shared buffer with raw.body
        // empty. Text that is not JSON gives a discarded value instead of an exception.
        if (!answer.raw.content().empty()) answer.body = json::parse(answer.raw.content(), nullptr, false);
        return answer;
    }

    std::vector<std::string> targetIds() const {
        std::vector<std::string> ids;
        for (const auto& t : targets) ids.push_back(t.id);
        return ids;
    }

    // Members are built in the order declared, so list, fleet, targets and interval must stay
    // above control, which is given the first two and whose callback writes the others.
    fleet::DeviceList list{state::statePath()};
    fleet::Fleet fleet;
    std::vector<poll::PollTarget> targets;
    std::chrono::milliseconds interval{0};
    // Stands where a poller would be: it receives the complete set of targets and the interval,
    // and the latest call replaces what was stored before.
    fleet::FleetControl control{list, fleet, [this](std::vector<poll::PollTarget> t, std::chrono::milliseconds i) {
                                    targets = std::move(t);
                                    interval = i;
                                }};
    http::Handler handler;
};

// The steps form one story on a single list, so their order matters: duplicates, updates and
// removals depend on devices added earlier, and a step inserted in between can change later
// results.
TEST_F(AgentApi, ChangesTheListAndAnswersEachRequest) {
    struct Step {
        const char* method;
        const char* path;
        const char* body;
        int status;
        json expected;  // members the answer must have; null: no body
    };
    // A device that has not been polled still has these members, with null or an empty array in
    // place of readings, so a reader need not test for their presence.
    const json unseen = {{"online", false}, {"lastSeen", nullptr}, {"error", nullptr}, {"make", nullptr},
                         {"model", nullptr}, {"hashrate", nullptr}, {"fans", json::array()},
                         {"pools", json::array()}, {"alerts", json::array()}};
    const std::vector<Step> steps = {
        {"GET", "/api/devices", "", 200,
         {{"devices", json::array()},
          {"totals", {{"devices", 0}, {"online", 0}, {"hashrate", 0}, {"alerts", 0}}},
          {"unreadable", json::array()},
          {"stateError", nullptr}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.2"})", 201,
         {{"id", "127.0.5.2:4028"}, {"host", "127.0.5.2"}, {"port", 4028}, {"name", ""}, {"group", ""}}},
        {"POST", "/api/devices", R"({"host":" 127.0.5.1 ","port":4029,"name":"S19","group":"rack"})", 201,
         {{"id", "127.0.5.1:4029"}, {"port", 4029}, {"name", "S19"}, {"group", "rack"}}},
        {"POST", "/api/devices", R"({"host":"[::1]","port":null,"name":null})", 201, {{"id", "[::1]:4028"}}},
        {"POST", "/api/devices", R"({"host":"miner-7.local","extra":true})", 201, {{"id", "miner-7.local:4028"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.2","name":"outro"})", 409,
         {{"error", "o equipamento já está na lista"}}},
        {"POST", "/api/devices", R"({"host":"::ffff:127.0.5.2"})", 409, {{"error", "o equipamento já está na lista"}}},
        {"POST", "/api/devices", R"([{"host":"127.0.5.3"}])", 400,
         {{"error", "o corpo da requisição deve ser um objeto JSON"}}},
        {"POST", "/api/devices", "host=127.0.5.3", 400, {{"error", "o corpo da requisição deve ser um objeto JSON"}}},
        {"POST", "/api/devices", "", 400, {{"error", "o corpo da requisição deve ser um objeto JSON"}}},
        {"POST", "/api/devices", R"({"port":4028})", 400, {{"error", "informe o endereço do equipamento em \"host\""}}},
        {"POST", "/api/devices", R"({"host":5})", 400, {{"error", "informe o endereço do equipamento em \"host\""}}},
        {"POST", "/api/devices", R"({"host":""})", 400, {{"error", "informe o endereço do equipamento"}}},
        {"POST", "/api/devices", R"({"host":"192.168.0.300"})", 400,
         {{"error", "endereço inválido: \"192.168.0.300\" não é um IP nem um nome de host"}}},
        {"POST", "/api/devices", R"({"host":"0.0.0.0"})", 400,
         {{"error", "endereço inválido para um equipamento: 0.0.0.0"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.3","port":0})", 400,
         {{"error", "porta inválida: use um número inteiro de 1 a 65535"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.3","port":65536})", 400,
         {{"error", "porta inválida: use um número inteiro de 1 a 65535"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.3","port":"4028"})", 400,
         {{"error", "porta inválida: use um número inteiro de 1 a 65535"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.3","port":4028.5})", 400,
         {{"error", "porta inválida: use um número inteiro de 1 a 65535"}}},
        {"POST", "/api/devices", R"({"host":"127.0.5.3","name":["x"]})", 400, {{"error", "\"name\" deve ser um texto"}}},
        {"PUT", "/api/devices/127.0.5.1:4029", R"({"name":"S19 Pro"})", 200,
         {{"id", "127.0.5.1:4029"}, {"name", "S19 Pro"}, {"group", "rack"}}},
        {"PUT", "/api/devices/%5B%3A%3A1%5D%3A4028", R"({"group":"v6"})", 200, {{"id", "[::1]:4028"}, {"group", "v6"}}},
        {"PUT", "/api/devices/[0::1]:4028", R"({"name":"seis","group":null})", 200,
         {{"name", "seis"}, {"group", "v6"}}},
        {"PUT", "/api/devices/127.0.5.9:4028", R"({"name":"x"})", 404, {{"error", "equipamento não encontrado"}}},
        {"PUT", "/api/devices/lixo", R"({"name":"x"})", 404, {{"error", "equipamento não encontrado"}}},
        {"PUT", "/api/devices/127.0.5.2:4028", R"({})", 400, {{"error", "informe \"name\", \"group\", \"powerWatts\" ou \"expectedHashrate\""}}},
        {"PUT", "/api/devices/127.0.5.2:4028", R"({"host":"127.0.5.8"})", 400,
         {{"error", "o endereço de um equipamento não muda: remova-o e adicione-o com o novo endereço"}}},
        {"PUT", "/api/devices/127.0.5.2:4028", R"("nome")", 400,
         {{"error", "o corpo da requisição deve ser um objeto JSON"}}},
        {"GET", "/api/devices/127.0.5.2:4028", "", 200, unseen},
        {"GET", "/api/devices/127.0.5.7:4028", "", 404, {{"error", "equipamento não encontrado"}}},
        {"DELETE", "/api/devices/miner-7.local:4028", "", 204, nullptr},
        {"DELETE", "/api/devices/miner-7.local:4028", "", 404, {{"error", "equipamento não encontrado"}}},
        {"DELETE", "/api/devices/", "", 404, {{"error", "equipamento não encontrado"}}},
        {"PATCH", "/api/devices/127.0.5.2:4028", "{}", 405, {{"error", "método não permitido"}}},
        {"POST", "/api/status", "{}", 405, {{"error", "método não permitido"}}},
        {"GET", "/api/nada", "", 404, {{"error", "recurso não encontrado"}}},
        {"GET", "/api/status", "", 200, {{"app", "corvane-monitor"}, {"devices", 3}, {"online", 0}, {"trayIcon", false}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.path + " " + step.body);
        const Answer answer = call(step.method, step.path, step.body);
        EXPECT_EQ(answer.status, step.status) << answer.raw.body;
        // A null expectation stands for an answer without content, as with 204, so there is no
        // content type or JSON to look at.
        if (step.expected.is_null()) {
            EXPECT_EQ(answer.raw.content(), "");
            continue;
        }
        EXPECT_EQ(answer.raw.header("Content-Type"), "application/json");
        EXPECT_TRUE(contains(answer.body, step.expected));
    }
    // No device "x" is on the list, so the allowed methods must come from the route and not from
    // looking up the device.
    EXPECT_EQ(call("PATCH", "/api/devices/x").raw.header("Allow"), "DELETE, GET, HEAD, PUT");

    // The list as saved, in the order of the API, reached the poller.
    const auto listed = call("GET", "/api/devices").body;
    std::vector<std::string> ids;
    for (const auto& d : listed["devices"]) ids.push_back(d["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"127.0.5.1:4029", "127.0.5.2:4028", "[::1]:4028"}));
    EXPECT_EQ(listed["totals"]["devices"], 3);
    // The order of the targets is no part of what is checked, so they are sorted as text, which
    // puts "[" after the digits.
    auto sortedTargets = targetIds();
    std::sort(sortedTargets.begin(), sortedTargets.end());
    EXPECT_EQ(sortedTargets, (std::vector<std::string>{"127.0.5.1:4029", "127.0.5.2:4028", "[::1]:4028"}));
    // Nothing in this test sets pollSeconds, so this is the default interval.
    EXPECT_EQ(interval, 10s);
    // A second list reads the file afresh, which proves that the changes were saved and not just
    // held in memory.
    fleet::DeviceList reread{state::statePath()};
    reread.load();
    EXPECT_EQ(reread.view().content.devices.size(), 3u);
}

TEST_F(AgentApi, ListsReadingsTotalsAndWhatCannotBeRead) {
    // Three entries are usable. The fourth has no "host" and the fifth has a port above 65535, so
    // both must be reported instead of polled or dropped.
    testing::writeStateFile(home(), R"({"devices":[{"host":"127.0.5.10","name":"b"},{"host":"127.0.5.9","name":"a"},)"
                                    R"({"host":"127.0.5.11","name":"c"},)"
                                    R"({"ip":"127.0.5.30","hashrate":110.5},{"host":"127.0.5.31","port":99999}],)"
                                    R"("settings":{"pollSeconds":1}})");
    ASSERT_TRUE(control.refresh());
    EXPECT_EQ(interval, 1000ms);

    // The three devices get the same readings, so differences between them in the answer come from
    // the results recorded afterwards.
    miners::Snapshot readings;
    readings.make = "Antminer";
    readings.model = "Antminer S19";
    readings.hashrate = 1.1e14;
    readings.temperatureChip = 71;
    readings.fans = {5400, 5520};
    for (const char* id : {"127.0.5.9:4028", "127.0.5.10:4028", "127.0.5.11:4028"}) {
        poll::PollResult result;
        result.id = id;
        // Half a second before kNow is 22:13:19.5, and the answer shows 22:13:19Z: the fraction is
        // cut off, not rounded up to 20.
        result.at = kNow - 500ms;
        result.family = miners::Family::antminer;
        result.snapshot = readings;
        fleet.record(result);
    }
    // The second goes offline: two failures after its answer.
    for (auto at : {kNow - 300ms, kNow - 200ms}) {
        poll::PollResult failed;
        failed.id = "127.0.5.10:4028";
        failed.at = at;
        // The answer joins this text and the system's message for the code, giving "conexão
        // recusada: Connection refused".
        failed.snapshot = fail(Error::fromCode(std::make_error_code(std::errc::connection_refused), "conexão recusada"));
        fleet.record(failed);
    }
    // The third answers with replies that cannot be read: not offline.
    for (auto at : {kNow - 300ms, kNow - 200ms}) {
        poll::PollResult unread;
        unread.id = "127.0.5.11:4028";
        unread.at = at;
        // With no text of its own, the error shows just the message of its code, "resposta
        // inválida", without a leading colon.
        unread.snapshot = fail(Error::fromCode(make_error_code(miners::ReplyError::invalid), ""));
        fleet.record(unread);
    }

    const auto answer = call("GET", "/api/devices");
    ASSERT_EQ(answer.status, 200);
    const json& devices = answer.body["devices"];
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_TRUE(contains(devices[0], {{"id", "127.0.5.9:4028"}, {"name", "a"}, {"state", "online"}, {"online", true},
                                      {"lastSeen", "2023-11-14T22:13:19Z"}, {"offlineSince", nullptr},
                                      {"make", "Antminer"}, {"model", "Antminer S19"}, {"hashrate", 1.1e14},
                                      {"temperatureChip", 71}, {"fans", {5400, 5520}}, {"error", nullptr}}));
    // An offline device keeps its last model and hashrate beside the error, so the page can still
    // show what it was doing.
    EXPECT_TRUE(contains(devices[1], {{"id", "127.0.5.10:4028"}, {"state", "offline"}, {"online", false},
                                      {"offlineSince", "2023-11-14T22:13:19Z"}, {"error", "conexão recusada: Connection refused"},
                                      {"model", "Antminer S19"}, {"hashrate", 1.1e14}}));
    // A device that answers with replies that cannot be read has a stateSince but no offlineSince,
    // since the network still reaches it.
    EXPECT_TRUE(contains(devices[2], {{"id", "127.0.5.11:4028"}, {"state", "unreadable"}, {"online", false},
                                      {"stateSince", "2023-11-14T22:13:19Z"}, {"offlineSince", nullptr},
                                      {"error", "resposta inválida"}, {"lastSeen", "2023-11-14T22:13:19Z"}}));
    // The last figures of devices that are not online are no part of the farm's hashrate.
    EXPECT_EQ(answer.body["totals"], json({{"devices", 3},
                                           {"online", 1},
                                           {"offline", 1},
                                           {"unreadable", 1},
                                           {"hashrate", 1.1e14},
                                           {"alerts", 0}}));
    // This member holds entries of state.json that could not become devices, returned with their
    // original members. The "unreadable" in the totals is something else: it counts listed devices
    // whose replies cannot be read.
    EXPECT_EQ(answer.body["unreadable"],
              json::parse(R"([{"ip":"127.0.5.30","hashrate":110.5},{"host":"127.0.5.31","port":99999}])"));
    EXPECT_EQ(answer.body["pollSeconds"], 1.0);
    auto polled = targetIds();
    std::sort(polled.begin(), polled.end());
    EXPECT_EQ(polled, (std::vector<std::string>{"127.0.5.10:4028", "127.0.5.11:4028", "127.0.5.9:4028"}));

    const auto status = call("GET", "/api/status").body;
    EXPECT_EQ(status["devices"], 3);
    EXPECT_EQ(status["online"], 1);
}

// Bytes that are not UTF-8, in state.json's names and entries or in what a
// miner reports, reach the page as U+FFFD in JSON a strict reader takes.
TEST_F(AgentApi, TextThatIsNotUtf8ArrivesMended) {
    // 0xE9 and 0xC3 each begin a longer UTF-8 sequence that the closing quote cuts short, and 0x80
    // is a continuation byte with nothing before it.
    testing::writeStateFile(home(), "{\"devices\":[{\"host\":\"127.0.5.1\",\"name\":\"caf\xe9\",\"group\":\"\xC3\"},"
                                    "{\"ip\":\"\x80x\"}]}");
    ASSERT_TRUE(control.refresh());
    miners::Snapshot readings;
    readings.model = std::string("S19\xff");
    // 0xE2 0x82 are the first two bytes of a three-byte character. The expected text has one
    // U+FFFD for the pair, not one for each byte.
    readings.pools = {miners::Pool{"stratum+tcp://pool.example:3333", "farm.\xE2\x82", true, true, 1, 0}};
    poll::PollResult result;
    result.id = "127.0.5.1:4028";
    result.at = kNow - 500ms;
    result.family = miners::Family::antminer;
    result.snapshot = readings;
    fleet.record(result);

    // The list and the single device are separate answers, and the mending has to hold in both.
    for (const char* path : {"/api/devices", "/api/devices/127.0.5.1:4028"}) {
        SCOPED_TRACE(path);
        const auto answer = call("GET", path);
        ASSERT_EQ(answer.status, 200);
        // The JSON parser rejects strings that are not valid UTF-8, so a raw byte left in the
        // answer would end up here as a discarded value.
        ASSERT_FALSE(answer.body.is_discarded()) << answer.raw.content();
        const json& device = answer.body.contains("devices") ? answer.body["devices"][0] : answer.body;
        EXPECT_TRUE(contains(device, {{"name", "caf\uFFFD"}, {"group", "\uFFFD"}, {"model", "S19\uFFFD"}}));
        EXPECT_EQ(device["pools"][0]["user"], "farm.\uFFFD");
    }
    EXPECT_EQ(call("GET", "/api/devices").body["unreadable"], json::parse(R"([{"ip":"\uFFFDx"}])"));
}

// Readers of an unchanged list share one buffer: a client that takes its
// answer slowly holds a reference, not megabytes of its own.
TEST_F(AgentApi, AnUnchangedListIsOneSharedAnswer) {
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.1"})").status, 201);
    // Nothing changes between the two requests, so the second has to reuse what was built for the
    // first.
    const Answer first = call("GET", "/api/devices");
    const Answer second = call("GET", "/api/devices");
    ASSERT_TRUE(first.raw.sharedBody);
    // Compares which buffer the answers hold, not their text; two equal copies would fail.
    EXPECT_EQ(first.raw.sharedBody, second.raw.sharedBody);
    EXPECT_TRUE(first.raw.body.empty());

    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.2"})").status, 201);
    // The new device requires a new buffer. The first answer still holds the old one, so its bytes
    // must not be rewritten in place.
    const Answer changed = call("GET", "/api/devices");
    ASSERT_TRUE(changed.raw.sharedBody);
    EXPECT_NE(changed.raw.sharedBody, first.raw.sharedBody);
    EXPECT_EQ(changed.body["devices"].size(), 2u);
    EXPECT_EQ(first.body["devices"].size(), 1u) << "an answer under way keeps its own bytes";
}

// A poll of `id` that read `hashrate`.
poll::PollResult readings(const std::string& id, double hashrate) {
    // The time is fixed, so two calls with the same arguments describe identical polls. The check
    // that a repeated reading changes nothing relies on this.
    poll::PollResult result;
    result.id = id;
    result.at = kNow - 1s;
    miners::Snapshot snapshot;
    snapshot.make = "Antminer";
    snapshot.hashrate = hashrate;
    result.snapshot = snapshot;
    result.family = miners::Family::antminer;
    return result;
}

std::vector<std::string> idsOf(const json& devices) {
    std::vector<std::string> ids;
    // A device without an id gives an empty string, which shows up in the comparison instead of
    // throwing.
    for (const json& d : devices) ids.push_back(d.value("id", ""));
    return ids;
}

// Follows one client: it takes the whole list, keeps its version and ETag, asks again while
// nothing has changed, then after changes, and finally with versions that cannot be answered by a
// difference.
TEST_F(AgentApi, AnswersWhatChangedSinceAVersionAndNotModifiedWhenNothingDid) {
    const std::string a = "127.0.5.1:4028", b = "127.0.5.2:4028", c = "127.0.5.3:4028";
    for (const char* host : {"127.0.5.1", "127.0.5.2", "127.0.5.3"}) {
        ASSERT_EQ(call("POST", "/api/devices", std::string(R"({"host":")") + host + "\"}").status, 201);
    }
    // Devices a and b get readings while c stays without any, so removing c later leaves the
    // hashrate total untouched.
    fleet.record(readings(a, 1e14));
    fleet.record(readings(b, 1e14));
    const Answer whole = call("GET", "/api/devices");
    ASSERT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.body["version"].is_number_unsigned());
    // The baseline for the rest of the test, taken after the first readings so that they do not
    // count as changes.
    const std::uint64_t start = whole.body["version"].get<std::uint64_t>();
    const std::string tag(whole.raw.header("ETag"));
    ASSERT_FALSE(tag.empty());
    EXPECT_FALSE(whole.body.contains("full")) << "the whole list keeps its members";

    // Nothing changed: the same tag, and 304 with no body for it.
    struct Ask {
        const char* label;
        std::string target;
        std::string ifNoneMatch;
        int status;
    };
    // If-None-Match may hold several tags and weak ones, and one match is enough for 304. Without
    // the header the answer is 200 even if the difference is empty.
    for (const Ask& ask : std::vector<Ask>{{"the whole list, same tag", "/api/devices", tag, 304},
                                           {"since, same tag", "/api/devices?since=" + std::to_string(start), tag, 304},
                                           {"a tag among others, weak", "/api/devices", "\"x\", W/" + tag, 304},
                                           {"another tag", "/api/devices", "\"1-0\"", 200},
                                           {"no tag", "/api/devices?since=" + std::to_string(start), "", 200}}) {
        SCOPED_TRACE(ask.label);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!ask.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", ask.ifNoneMatch);
        const Answer answer = call("GET", ask.target, "", headers);
        EXPECT_EQ(answer.status, ask.status);
        // The tag belongs to the state of the list, not to the form of the request: the whole list
        // and a since query carry the same one, and a 304 repeats it.
        EXPECT_EQ(answer.raw.header("ETag"), tag);
        if (ask.status == 304) EXPECT_TRUE(answer.raw.content().empty());
    }
    // Asking from the current version gives an empty difference with full false, which tells the
    // client to keep what it has.
    const Answer quiet = call("GET", "/api/devices?since=" + std::to_string(start));
    EXPECT_TRUE(contains(quiet.body, {{"devices", json::array()}, {"removed", json::array()}, {"full", false},
                                      {"version", start}}));
    // Totals are sent with an empty difference too, so a client does not have to add them up
    // itself.
    EXPECT_TRUE(contains(quiet.body, {{"totals", whole.body["totals"]}}));

    // The same readings again change nothing; new ones change that device alone.
    fleet.record(readings(a, 1e14));
    // A poll was recorded just before, but its values equal the previous ones, so the version must
    // stand still.
    EXPECT_EQ(call("GET", "/api/devices", "", {{"If-None-Match", tag}}).status, 304);
    fleet.record(readings(b, 9e13));
    ASSERT_EQ(call("DELETE", "/api/devices/127.0.5.3:4028").status, 204);
    // The old tag no longer matches, so the answer is 200, and since limits it to what happened
    // after start: b has a new hashrate and c is gone.
    const Answer changed = call("GET", "/api/devices?since=" + std::to_string(start), "", {{"If-None-Match", tag}});
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.raw.header("ETag"), tag);
    EXPECT_EQ(idsOf(changed.body["devices"]), std::vector<std::string>{b});
    EXPECT_EQ(changed.body["devices"][0]["hashrate"], 9e13);
    // A removed device cannot appear among the devices, so its id is listed here for the client to
    // drop.
    EXPECT_EQ(changed.body["removed"], json::array({c}));
    EXPECT_EQ(changed.body["full"], false);
    EXPECT_EQ(changed.body["totals"]["devices"], 2);
    // Device a gives 1e14 and b 9e13, together 1.9e14. Whole numbers of this size are exact in a
    // double, so comparing for equality holds.
    EXPECT_EQ(changed.body["totals"]["hashrate"], 1e14 + 9e13);
    EXPECT_GT(changed.body["version"].get<std::uint64_t>(), start);

    // A version this run never gave, or none: everything, said so.
    for (const std::string since : {std::string("1"), std::to_string(changed.body["version"].get<std::uint64_t>() + 1)}) {
        SCOPED_TRACE(since);
        // One version is 1, which this run is expected not to have given, and the other is one
        // above the latest. Neither allows a difference to be worked out.
        const Answer full = call("GET", "/api/devices?since=" + since);
        ASSERT_EQ(full.status, 200);
        EXPECT_EQ(full.body["full"], true);
        EXPECT_EQ(idsOf(full.body["devices"]), (std::vector<std::string>{a, b}));
        // With full true the client replaces its list, so there is nothing to name as removed.
        EXPECT_EQ(full.body["removed"], json::array());
    }
    // The last value is 2 to the power of 64, one more than 64 bits can hold, and must be refused
    // instead of wrapping to 0. An empty value is an error too, unlike leaving since out.
    for (const char* bad : {"", "abc", "-1", "1e3", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        const Answer answer = call("GET", std::string("/api/devices?since=") + bad);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body["error"].is_string());
    }
}

// Reading a broken state.json must not alter it. The first change has to write a new file, and the
// broken text must survive that in a copy.
TEST_F(AgentApi, AnInvalidStateFileIsReportedAndKeptWhenTheListChanges) {
    // The JSON stops in the middle of the array, so the file cannot be parsed at all, unlike one
    // with a few bad entries.
    testing::writeStateFile(home(), "{\"devices\": [");
    control.refresh();
    const auto listed = call("GET", "/api/devices").body;
    ASSERT_TRUE(listed["stateError"].is_string());
    // Just the beginning is compared, as the detail after it comes from parsing.
    EXPECT_TRUE(listed["stateError"].get<std::string>().starts_with("state.json inválido: ")) << listed.dump();
    EXPECT_EQ(listed["devices"], json::array());
    // Listing must leave the file's bytes as they were, so its owner can still repair them.
    EXPECT_EQ(testing::readFile(statePath()), "{\"devices\": [");

    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.5.1"})").status, 201);
    const auto after = call("GET", "/api/devices").body;
    EXPECT_EQ(after["stateError"], nullptr);
    // Checked before use, because the next line converts the member to a string for the file path
    // and would throw on null.
    ASSERT_TRUE(after["invalidStateCopy"].is_string());
    EXPECT_EQ(testing::readFile(after["invalidStateCopy"]), "{\"devices\": [");
    // The list restarts from empty, so the device just added is the one target handed over for
    // polling.
    EXPECT_EQ(targetIds(), std::vector<std::string>{"127.0.5.1:4028"});
}

}  // namespace
}  // namespace corvane::monitor::web
