// The agent's HTTP request handling from raw bytes: each request is read by
// the shared server's parser with the agent's limits (http::parseRequest,
// web::serverOptions), pipelined requests one after another while the
// connection would stay open, and answered by the agent's whole handler
// chain (web::agentHandler: the guard, then the API routes and the agent
// routes) over a device list of three loopback devices in state.json, in a
// temporary HOME. Each input starts from the same state.json.
//
// Nothing crashes or throws. state.json keeps its bytes through every
// request that does not name the agent in Host, every change that does not
// come from the dashboard's Origin, every read (GET, HEAD, OPTIONS), and
// every request whose body is cut off or is not JSON. A plainer check
// agrees: bytes that nowhere say 127.0.0.1:8844 or localhost:8844 change
// nothing. Every answer carries the security headers and no CORS grant;
// every JSON answer is JSON.
//
// No poller runs, so no device is ever contacted, and the scan's routes are
// left out: a scan would connect to the addresses the input names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "common/atomic_write.h"
#include "common/http/http_server.h"
#include "common/state/state_file.h"
#include "monitor/fleet/device_list.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/rules/settings.h"
#include "monitor/history/store.h"
#include "monitor/history/recorder.h"
#include "monitor/poll/poll_stats.h"
#include "monitor/options.h"
#include "monitor/web/agent_server.h"

namespace {

namespace http = corvane::http;
namespace monitor = corvane::monitor;
namespace fleet = corvane::monitor::fleet;
using corvane::Error;
using corvane::Expected;

constexpr std::string_view kInitialState =
    R"({"devices":[{"host":"127.0.5.1","port":4028,"name":"S19","group":"rack 1"},)"
    R"({"host":"127.0.5.2","port":4028,"name":"","group":""},{"host":"::1","port":4029,"name":"v6","group":""},)"
    R"({"ip":"127.0.5.9"}],"settings":{"pollSeconds":10,"startWithSystem":true},"installer":{"version":1}})";

// Whether `text` is one JSON value (any depth), read here on its own so that
// the target does not judge the agent by the agent's own reading.
struct JsonEvents {
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    using ec = boost::json::error_code;
    using sv = boost::json::string_view;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_string_part(sv, std::size_t, ec&) { return true; }
    bool on_string(sv, std::size_t, ec&) { return true; }
    bool on_key_part(sv, std::size_t, ec&) { return true; }
    bool on_key(sv, std::size_t, ec&) { return true; }
    bool on_number_part(sv, ec&) { return true; }
    bool on_int64(std::int64_t, sv, ec&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec&) { return true; }
    bool on_double(double, sv, ec&) { return true; }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(sv, ec&) { return true; }
    bool on_comment(sv, ec&) { return true; }
};

bool isJson(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    boost::json::basic_parser<JsonEvents> parser(options);
    boost::json::error_code ec;
    return parser.write_some(false, text.data(), text.size(), ec) == text.size() && !ec;
}

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) failed(what);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The first value of the header `name`, as the request carries it.
std::string_view firstHeader(const http::Request& req, std::string_view name) {
    for (const auto& [key, value] : req.headers) {
        if (http::equalFoldASCII(key, name)) return value;
    }
    return {};
}

bool namesTheAgent(std::string_view host) { return host == "127.0.0.1:8844" || host == "localhost:8844"; }
bool fromTheDashboard(std::string_view origin) {
    return origin == "http://127.0.0.1:8844" || origin == "http://localhost:8844";
}
bool isRead(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The agent as runAgent builds it, without the poller, the scan and the
// desktop; made once, its state.json written afresh for every input.
struct Agent {
    std::string home;
    Expected<std::string> statePath = corvane::fail(Error::message("no state path yet"));
    std::unique_ptr<fleet::DeviceList> list;
    fleet::Fleet fleet;
    std::unique_ptr<fleet::FleetControl> control;
    std::unique_ptr<monitor::history::Recorder> history;
    monitor::poll::PollStats pollStats;
    http::Handler handler;

    Agent() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvane-agent-http-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) failed("cannot make a temporary HOME");
        home = pattern;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        statePath = corvane::state::statePath();
        check(statePath.has_value(), "no state path in the temporary HOME");
        std::filesystem::create_directories(std::filesystem::path(*statePath).parent_path());
        reset();

        list = std::make_unique<fleet::DeviceList>(statePath);
        control = std::make_unique<fleet::FleetControl>(*list, fleet, nullptr);
        control->start();
        std::unique_ptr<monitor::history::Store> store;
        if (const auto path = monitor::history::historyPath()) store = monitor::history::Store::open(*path);
        history = std::make_unique<monitor::history::Recorder>(std::move(store), monitor::kHistoryFlushPeriod);
        applyStoredSettings();

        monitor::web::ApiContext api;
        api.control = control.get();
        api.fleet = &fleet;
        api.status = [] {
            monitor::web::AgentStatus s;
            s.version = "0.0.0-fuzz";
            return s;
        };
        api.historyError = [this] { return history->error(); };
        monitor::web::AgentRoutes routes;
        routes.fleet = &fleet;
        routes.history = history.get();
        routes.pollStats = &pollStats;
        routes.saveSettings = [this](const monitor::rules::Settings& settings) {
            if (Error err = control->saveSettings(settings)) return err;
            fleet.setSettings(settings);
            return Error{};
        };
        handler = monitor::web::agentHandler(api, routes);
    }

    void applyStoredSettings() {
        const auto stored = control->view().content.settings;
        fleet.setSettings(monitor::rules::fromState(stored ? &*stored : nullptr));
    }

    ~Agent() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    void reset() {
        if (Error err = corvane::files::writeAtomic(*statePath, kInitialState, 0600)) failed("cannot write state.json");
    }

    // Every change the API makes goes through state.json, so a file that
    // still holds the first bytes means nothing needs loading again: most
    // inputs change nothing, and skipping the reload makes the target about five times faster.
    void startInput() {
        if (readWhole(*statePath) == kInitialState) return;
        reset();
        control->start();
        applyStoredSettings();
    }
};

Agent& agent() {
    static Agent instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Agent& a = agent();
    a.startInput();
    const http::ServerOptions limits = monitor::web::serverOptions();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const http::ParsedRequest parsed = http::parseRequest(rest, limits);
        check(parsed.used <= rest.size(), "a request took more bytes than there are");
        if (parsed.outcome != http::ParsedRequest::Outcome::request) break;
        const http::Request& req = parsed.request;
        const std::string_view raw = rest.substr(0, parsed.used);

        const std::string before = readWhole(*a.statePath);
        http::Response res;
        try {
            a.handler(req, res);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            failed("the handler threw");
        }
        const bool unchanged = readWhole(*a.statePath) == before;

        if (!namesTheAgent(firstHeader(req, "Host"))) {
            check(unchanged, "a request for another Host changed state.json");
            check(res.status == 403, "a request for another Host was not refused");
            check(res.header("Content-Type") != "application/json", "a request for another Host got the API's answer");
        }
        if (!isRead(req.method) && !fromTheDashboard(firstHeader(req, "Origin"))) {
            check(unchanged, "a change from another Origin changed state.json");
        }
        if (isRead(req.method)) check(unchanged, "a read changed state.json");
        if (req.bodyError) check(unchanged, "a request with its body cut off changed state.json");
        if (!req.body.empty() && !isJson(req.body)) {
            check(unchanged, "a body that is not JSON changed state.json");
        }
        if (raw.find("127.0.0.1:8844") == std::string_view::npos && raw.find("localhost:8844") == std::string_view::npos) {
            check(unchanged, "a request that never names the agent changed state.json");
        }

        check(res.status >= 200 && res.status < 500, "an answer outside 2xx-4xx");
        check(res.header("X-Content-Type-Options") == "nosniff", "an answer without nosniff");
        check(res.header("Content-Security-Policy").find("frame-ancestors 'none'") != std::string_view::npos,
              "an answer without frame-ancestors 'none'");
        check(res.header("Access-Control-Allow-Origin").empty(), "an answer that lets another origin read it");
        if (res.header("Content-Type") == "application/json") {
            check(isJson(res.content()), "a JSON answer that is not JSON");
        }

        if (!parsed.keepAlive || parsed.used == 0) break;
        rest.remove_prefix(parsed.used);
    }
    return 0;
}
