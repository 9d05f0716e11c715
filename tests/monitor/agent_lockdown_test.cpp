// The real agent's local server as other programs on this machine meet it:
// /metrics of 20 simulated miners through promtool, requests from other
// sites or with a rebinding Host that change nothing, a body over the limit,
// hundreds of slow clients holding connections, and the security headers.
// Miners on 127.0.52.101-120; nothing leaves this machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "common/exec_lookup.h"
#include "eventually.h"
#include "time_limits.h"
#include "loopback_http.h"
#include "miner_sim_client.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// SlowClients and send() connect to this port, while kHost, kOrigin and several literal Host lines
// below repeat the number as text, so all of them have to change together.
constexpr std::uint16_t kPort = 8844;
constexpr const char* kHost = "127.0.0.1:8844";
constexpr const char* kOrigin = "http://127.0.0.1:8844";
constexpr const char* kJson = "application/json";
// 64 * 1024 is 65536 bytes, the largest body the agent must still read; one byte more has to be
// refused with 413.
constexpr std::size_t kBodyLimit = 64 * 1024;

// Ten profiles, which startFarm() hands out in turn, so each one is simulated by two miners.
const char* const kProfiles[] = {"antminer-s19-bmminer", "whatsminer-m30s",    "antminer-s9-bmminer", "avalon-1246",
                                 "braiins-s9",           "antminer-s17-hiveon", "whatsminer-m20s",     "antminer-s19-vnish",
                                 "antminer-luxos",       "generic-cgminer"};

std::string minerHost(int i) { return "127.0.52." + std::to_string(100 + i); }

// Left at its defaults, this describes a plain request to the agent's own address with no Origin
// and no Content-Type. A null pointer leaves the header line out altogether, which is not the same
// as sending it empty.
struct Headers {
    const char* host = kHost;  // nullptr: none
    const char* origin = nullptr;
    const char* contentType = nullptr;
    std::vector<std::string> extra = {};  // whole lines without CRLF
};

// Builds the request byte by byte, so a test can send a Host or Origin that an ordinary client
// would fill in itself. Connection: close asks the server to end the connection after its reply.
std::string requestText(std::string_view method, std::string_view target, const Headers& h, std::string_view body) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nConnection: close\r\n";
    if (h.host != nullptr) raw += std::string("Host: ") + h.host + "\r\n";
    if (h.origin != nullptr) raw += std::string("Origin: ") + h.origin + "\r\n";
    if (h.contentType != nullptr) raw += std::string("Content-Type: ") + h.contentType + "\r\n";
    for (const std::string& line : h.extra) raw += line + "\r\n";
    // An empty body gets no Content-Length line at all, so a DELETE or GET goes out with headers
    // only.
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + std::string(body);
}

HttpReply send(std::string_view method, std::string_view target, const Headers& headers = {},
               std::string_view body = "") {
    // The full qualification keeps argument-dependent lookup, through the std::string argument,
    // from considering std::exchange. The flag tells the parser whether the request was HEAD,
    // whose reply has no body even when it states a length.
    const auto replies = parseReplies(::corvane::testing::exchange(kPort, requestText(method, target, headers, body)),
                                      {method == "HEAD"});
    // A connection closed without a reply yields a default HttpReply, because front() on an empty
    // vector is undefined; the caller's checks then report the failure.
    return replies.empty() ? HttpReply{} : replies.front();
}

// What a refused request must leave as it was.
struct Observed {
    // The whole text of state.json, so even a rewrite that keeps the same meaning counts as a
    // change.
    std::string stateFile;
    // One [id, name, group] array per device, without its readings.
    json devices;
    json settings;
    json scan;
    bool operator==(const Observed&) const = default;
};

// Each test calls startFarm() itself rather than SetUp(), so the promtool test can skip before any
// process is launched.
class AgentLockdown : public IsolatedHomeTest {
protected:
    // Another agent already on the port would answer in place of the one under test.
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }

    std::string statePath() const { return stateFilePath(home()); }

    // 20 miners of every profile in turn, listed in state.json and polled
    // every second, and the agent serving.
    void startFarm() {
        std::vector<SimMiner> miners;
        // Polling every second keeps the waits in these tests short.
        json state = {{"settings", {{"pollSeconds", 1}}}, {"devices", json::array()}};
        for (int i = 1; i <= 20; ++i) {
            // The remainder wraps the list: miner 10 takes index 9 and miner 11 starts again at
            // index 0.
            miners.emplace_back(minerHost(i), 4028, kProfiles[(i - 1) % std::size(kProfiles)]);
            state["devices"].push_back({{"host", minerHost(i)}, {"port", 4028}, {"name", std::string("M").append(std::to_string(i))}});
        }
        // start() gives something that converts to true when it fails. The miners and the state
        // file are in place before the agent is launched, so its first look finds the complete
        // list.
        ASSERT_FALSE(sim_.start(miners)) << sim_.errorOutput();
        writeStateFile(home(), state.dump());
        agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--no-browser"},
                                                isolatedEnv(home(), tmp(), bin()));
        ASSERT_TRUE(agent_->waitUntilServing());
    }

    // Taken once before and once after a batch of refused requests; the two snapshots must be
    // equal. It combines the file on disk with what the API reports, so a change held only in
    // memory shows up too.
    Observed observe() const {
        json devices = agentJson("/api/devices")["devices"];
        // Readings move between polls; the list is what must not change.
        json listed = json::array();
        // Three values in braces make a JSON array here, so the comparison covers the order of
        // devices as well as their contents.
        for (const json& d : devices) listed.push_back({d["id"], d["name"], d["group"]});
        return {readFile(statePath()), listed, agentJson("/api/settings"), agentJson("/api/scan")};
    }

    void TearDown() override {
        // There is no agent when a test was skipped or failed before launching one. Otherwise a
        // clean exit on SIGTERM is part of every test, whatever load it put on the agent.
        if (agent_) {
            EXPECT_EQ(agent_->stop(SIGTERM, 5s).code, 0);
        }
    }

    // Members are destroyed in reverse order, so the agent goes before the miners it polls.
    MinerSim sim_;
    std::unique_ptr<AgentProcess> agent_;
};

// Matches the whole family of access-control- headers, not just the one for allowed origins. The
// comparison is case-sensitive and expects lower-case names in the parsed reply.
bool hasCorsHeader(const HttpReply& reply) {
    return std::any_of(reply.headers.begin(), reply.headers.end(),
                       [](const auto& h) { return h.first.starts_with("access-control-"); });
}

// Looked up before a test points PATH into its temporary folder.
const Expected<std::string> kPromtool = exec::lookPath("promtool");

TEST_F(AgentLockdown, MetricsOfTwentySimulatedMinersPassPromtool) {
    const auto& promtool = kPromtool;
    if (!promtool) {
        // scripts/setup.sh --tests installs it; CI must not pass without it.
        const char* ci = std::getenv("CI");
        // Only the exact value "true" turns the missing tool into a failure; elsewhere the test is
        // skipped.
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "promtool is not installed";
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    startFarm();
    // The metrics are fetched only once all 20 miners count as online; earlier, some would not yet
    // be reported as up.
    ASSERT_TRUE(eventually([] { return agentJson("/api/status").value("online", 0) == 20; }, 10s))
        << agentJson("/api/status").dump();

    const HttpReply metrics = send("GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.header("content-type").starts_with("text/plain; version=0.0.4")) << metrics.header("content-type");

    RunOptions options;
    options.env = withSanitizerOptions({"HOME=" + home(), "TMPDIR=" + tmp()});
    // promtool reads the metrics from its standard input, so no file is needed.
    options.input = metrics.body;
    const RunResult check = runProgram(*promtool, {"check", "metrics"}, options);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // promtool prints its remarks on style as text, so empty output asks for more than syntax that
    // parses.
    EXPECT_EQ(check.out + check.err, "");

    // Every miner by its id, up; no series twice; the agent's own figures.
    std::set<std::string> series;
    std::set<std::string> up;
    double okPolls = 0;
    std::istringstream lines(metrics.body);
    for (std::string line; std::getline(lines, line);) {
        // Lines starting with # are the HELP and TYPE comments, not samples.
        if (line.empty() || line.starts_with("#")) continue;
        const std::string name = line.substr(0, line.rfind(' '));
        EXPECT_TRUE(series.insert(name).second) << line;
        if (line.starts_with("corvane_device_up{") && line.ends_with(" 1")) {
            const auto begin = line.find("device=\"") + 8;
            up.insert(line.substr(begin, line.find('"', begin) - begin));
        }
        // strtod skips the space left in front of the value.
        if (name == R"(corvane_polls_total{result="ok"})") okPolls = std::strtod(line.c_str() + name.size(), nullptr);
    }
    std::set<std::string> expected;
    for (int i = 1; i <= 20; ++i) expected.insert(minerHost(i) + ":4028");
    EXPECT_EQ(up, expected);
    // Twenty miners online means that at least one poll of each has succeeded.
    EXPECT_GE(okPolls, 20);
    EXPECT_TRUE(series.contains("corvane_poll_duration_seconds_count"));
    EXPECT_EQ(metrics.body.find("name=\"M1\""), std::string::npos) << "labels carry ids, not the user's names";
}

// Sends every request in the table and compares snapshots once at the end, so a change made by any
// of them is caught. The accepted request after that proves the snapshot can notice a change.
TEST_F(AgentLockdown, RequestsFromOtherSitesChangeNothing) {
    startFarm();
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        Headers headers;
        const char* body;
        int status;
    };
    const char* const evil = "http://evil.example";
    const char* const form = "application/x-www-form-urlencoded";
    // The 403 rows carry a foreign Host, or a foreign or missing Origin. The 415 rows use the
    // dashboard's own Host and Origin, so only the content type can be the reason. Forms and plain
    // text matter because a browser lets a page post them to another site without a preflight.
    const Case cases[] = {
        {"rebinding Host reads the list", "GET", "/api/devices", {.host = "evil.example:8844"}, "", 403},
        {"rebinding Host reads metrics", "GET", "/metrics", {.host = "evil.example:8844"}, "", 403},
        {"rebinding Host adds", "POST", "/api/devices", {.host = "evil.example:8844", .origin = kOrigin, .contentType = kJson},
         R"({"host":"127.0.52.99"})", 403},
        {"other site adds", "POST", "/api/devices", {.origin = evil, .contentType = kJson}, R"({"host":"127.0.52.99"})", 403},
        {"no Origin adds", "POST", "/api/devices", {.contentType = kJson}, R"({"host":"127.0.52.99"})", 403},
        {"other site renames", "PUT", "/api/devices/127.0.52.101:4028", {.origin = evil, .contentType = kJson},
         R"({"name":"x"})", 403},
        {"other site removes", "DELETE", "/api/devices/127.0.52.101:4028", {.origin = evil}, "", 403},
        {"other site changes settings", "PUT", "/api/settings", {.origin = evil, .contentType = kJson},
         R"({"pollSeconds":30})", 403},
        {"other site scans", "POST", "/api/scan", {.origin = evil, .contentType = kJson}, R"({"range":"127.0.52.128/29"})", 403},
        {"form adds", "POST", "/api/devices", {.origin = kOrigin, .contentType = form}, "host=127.0.52.99", 415},
        {"plain text adds", "POST", "/api/devices", {.origin = kOrigin, .contentType = "text/plain"},
         R"({"host":"127.0.52.99"})", 415},
        {"form renames", "PUT", "/api/devices/127.0.52.101:4028", {.origin = kOrigin, .contentType = form}, "name=x", 415},
        {"form changes settings", "PUT", "/api/settings", {.origin = kOrigin, .contentType = form}, "pollSeconds=30", 415},
        {"form scans", "POST", "/api/scan", {.origin = kOrigin, .contentType = form}, "range=127.0.52.128/29", 415},
        {"rebinding Host exports the list", "GET", "/api/export/devices.csv", {.host = "evil.example:8844"}, "", 403},
        {"other site pastes a list", "POST", "/api/devices/paste", {.origin = evil, .contentType = kJson},
         R"({"text":"127.0.52.98\n127.0.52.99"})", 403},
        {"no Origin pastes a list", "POST", "/api/devices/paste", {.contentType = kJson}, R"({"text":"127.0.52.99"})", 403},
        {"form pastes a list", "POST", "/api/devices/paste", {.origin = kOrigin, .contentType = form}, "text=127.0.52.99",
         415},
    };
    const Observed before = observe();
    // An empty list would compare equal to another empty list and prove nothing.
    ASSERT_EQ(before.devices.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.find("127.0.52."), std::string::npos) << "nothing of the API in a refusal: " << reply.body;
        EXPECT_FALSE(hasCorsHeader(reply));
    }
    std::this_thread::sleep_for(1500ms);  // past the agent's next look at state.json
    EXPECT_EQ(observe(), before);
    EXPECT_FALSE(exists(statePath() + ".new"));

    // The same change from the dashboard's page goes through: the checks
    // above could have seen one.
    EXPECT_EQ(send("POST", "/api/devices", {.origin = kOrigin, .contentType = kJson}, R"({"host":"127.0.52.99"})").status,
              201);
    EXPECT_NE(readFile(statePath()), before.stateFile);
}

TEST_F(AgentLockdown, ABodyOverSixtyFourKibibytesGets413WithAJsonError) {
    startFarm();
    const Observed before = observe();
    // {"host":"127.0.52.99"} padded with spaces to `size` bytes.
    const auto padded = [](std::size_t size) {
        // The object is 22 characters long. Its first 21 go to the front and the closing brace to
        // the last byte, with spaces between them, which JSON allows. The body is therefore valid
        // at either size tested, and only its length can decide the answer.
        const std::string_view object = R"({"host":"127.0.52.99"})";
        std::string body(size, ' ');
        body.replace(0, object.size() - 1, object.substr(0, object.size() - 1));
        body.back() = '}';
        return body;
    };
    const Headers page{.origin = kOrigin, .contentType = kJson};
    const HttpReply refused = send("POST", "/api/devices", page, padded(kBodyLimit + 1));
    EXPECT_EQ(refused.status, 413);
    EXPECT_TRUE(refused.header("content-type").starts_with(kJson)) << refused.header("content-type");
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
    // is_object() check and gets printed.
    const json error = json::parse(refused.body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << refused.body;
    EXPECT_TRUE(error["error"].is_string() && !error["error"].get<std::string>().empty()) << refused.body;
    EXPECT_FALSE(hasCorsHeader(refused));
    EXPECT_EQ(observe(), before);

    // At the limit it is read (and this one is added).
    EXPECT_EQ(send("POST", "/api/devices", page, padded(kBodyLimit)).status, 201);
    EXPECT_EQ(observe().devices.size(), before.devices.size() + 1);
}

// Connections that send a request's first line and then a byte of header
// now and then, never finishing it.
class SlowClients {
public:
    // All connections are opened before the thread starts and fds_ does not change until the
    // thread has been joined, so both threads read it without a lock.
    explicit SlowClients(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A client that cannot connect fails the test but not the loop, so fds_ may hold fewer
            // than count entries.
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ADD_FAILURE() << "slow client " << i << " could not connect";
                if (fd >= 0) ::close(fd);
                continue;
            }
            // The text stops inside the value of X-Slow with no line end, so each further byte
            // only lengthens that value and the header section never finishes.
            const std::string start = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nX-Slow: ";
            (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        trickle_ = std::thread([this] {
            while (!stop_) {
                // MSG_NOSIGNAL keeps a connection the server has closed from killing the test with
                // SIGPIPE, and MSG_DONTWAIT keeps a full one from holding up the others. Failed
                // sends are ignored; the descriptor stays for stillOpen() to judge.
                for (const int fd : fds_) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Ten naps of 50 ms put half a second between bytes, while a stop is noticed after
                // one nap.
                for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~SlowClients() {
        // The thread must have ended before the descriptors are closed, or it could send to a
        // number that has since been given to another connection.
        stop_ = true;
        trickle_.join();
        for (const int fd : fds_) ::close(fd);
    }

    // Connections the server has not closed.
    std::size_t stillOpen() const {
        std::size_t open = 0;
        for (const int fd : fds_) {
            // A closed connection makes POLLIN ready, and resets are reported without being asked
            // for. A server that answers before closing is counted as having let go as well.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ++open;  // nothing to read: no end, no reset
        }
        return open;
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

TEST_F(AgentLockdown, SlowClientsHoldingConnectionsDoNotStopTheDashboard) {
    startFarm();
    struct Case {
        std::size_t clients;
        bool allHeld;  // within the server's connection limit: none is dropped to make room
    };
    // With 400 clients the server may drop some, so that case checks only that the dashboard keeps
    // answering in time.
    for (const Case& c : {Case{200, true}, Case{400, false}}) {
        SCOPED_TRACE(c.clients);
        SlowClients slow(c.clients);
        // Gives the server time to take in the new connections before the first measurement.
        std::this_thread::sleep_for(300ms);
        // Keeps the worst of 30 answers, 10 rounds of 3 targets, since an average would hide a
        // single stall.
        std::chrono::milliseconds slowest{0};
        for (int round = 0; round < 10; ++round) {
            for (const char* target : {"/", "/api/devices", "/api/status"}) {
                const auto started = std::chrono::steady_clock::now();
                const HttpReply reply = send("GET", target);
                slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started));
                EXPECT_EQ(reply.status, 200) << target;
            }
            // The pauses stretch the rounds over at least two seconds, so the clients send several
            // more bytes meanwhile.
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_LT(slowest, scaledLimit(1000ms));
        std::printf("[ measured ] %zu slow clients: slowest dashboard answer %lld ms, %zu of them still held\n",
                    c.clients, static_cast<long long>(slowest.count()), slow.stillOpen());
        if (c.allHeld) {
            EXPECT_EQ(slow.stillOpen(), c.clients);
        }
    }
}

TEST_F(AgentLockdown, SecurityHeadersOnThePageAndNoCorsHeaderAnywhere) {
    startFarm();
    struct Case {
        const char* method;
        const char* target;
        Headers headers;
        // 0 stands for any refusal, that is a status of 400 or higher.
        int status;
    };
    const char* const evil = "http://evil.example";
    // Reads with a foreign Origin are answered with 200. What keeps the other page from reading
    // the reply is the browser, which withholds it when no access-control- header grants access.
    const Case cases[] = {
        {"GET", "/", {}, 200},
        {"GET", "/index.html", {}, 200},
        {"GET", "/assets/app.css", {}, 200},
        {"GET", "/assets/js/app.js", {}, 200},
        {"GET", "/assets/vendor/uPlot.iife.min.js", {}, 200},
        {"GET", "/favicon.ico", {}, 200},
        {"GET", "/api/devices", {.origin = evil}, 200},
        {"GET", "/api/status", {.origin = evil}, 200},
        {"GET", "/api/settings", {.origin = evil}, 200},
        {"GET", "/api/history?hours=1", {.origin = evil}, 200},
        {"GET", "/metrics", {.origin = evil}, 200},
        {"GET", "/api/export/devices.csv", {.origin = evil}, 200},
        {"GET", "/no-such-page", {}, 404},
        {"OPTIONS", "/api/devices", {.origin = evil, .extra = {"Access-Control-Request-Method: POST"}}, 0},
        {"GET", "/", {.host = "evil.example:8844"}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpReply reply = send(c.method, c.target, c.headers);
        if (c.status != 0) {
            EXPECT_EQ(reply.status, c.status);
        } else {
            EXPECT_GE(reply.status, 400) << "a preflight is not granted";
        }
        EXPECT_FALSE(hasCorsHeader(reply));
        // The policy is required on the 403, the 404 and the refused preflight too, not just on
        // pages.
        const std::string csp = reply.header("content-security-policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("style-src 'self'"), std::string::npos) << csp;
        // Rules out both 'unsafe-inline' and 'unsafe-eval' wherever they might stand in the
        // policy.
        EXPECT_EQ(csp.find("unsafe-"), std::string::npos) << csp;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    }
}

}  // namespace
}  // namespace corvane::testing
