// The installer's HTTP API from raw bytes: each request is read by the
// server's own parser with its limits (http::parseRequest), pipelined
// requests one after the other as long as the connection would stay open,
// and served by the router with the six routes of one fresh session.
//
// The reader is consistent: the fields a route sees all stand in the header
// section, and the bytes a request took, read alone, give the same request.
//
// Nothing crashes or throws; a request without the right token changes
// nothing: not the status record, the heartbeat, the page-seen flag or the
// done signal, and it starts no install, no monitor and no browser. Both the
// route guard's own check and a plainer one (the token's digits appear in
// the request's bytes, literally or percent-encoded) must agree with that.
// Outside effects are recording fakes; the install function reports and
// returns at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "installer/web/api.h"
#include "common/http/http_server.h"
#include "common/http/router.h"
#include "installer/web/session_state.h"
#include "installer/web/token.h"

namespace {

namespace web = corvane::installer::web;
namespace http = corvane::http;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) failed(what);
}

// Calls of the outside effects; the routes run on the fuzzer's thread.
struct Effects {
    int launches = 0;
    int urlOpens = 0;
    int finishes = 0;
};
Effects effects;

void fakeLaunch(bool) { ++effects.launches; }

corvane::Error fakeOpenURL(std::string_view) {
    ++effects.urlOpens;
    return {};
}

// Ends the session at once, so that the done signal shows right away.
void fakeFinishLater(std::shared_ptr<web::SessionState> state, std::chrono::milliseconds) {
    ++effects.finishes;
    state->finishSession();
}

struct Snapshot {
    web::linuxInstallerStatus status;
    web::Clock::time_point lastHeartbeat;
    bool clientSeen = false;
    bool done = false;
    Effects effects;
    int installs = 0;

    bool operator==(const Snapshot& o) const {
        return status.Installing == o.status.Installing && status.Done == o.status.Done &&
               status.Percent == o.status.Percent && status.Detail == o.status.Detail &&
               status.Error == o.status.Error && lastHeartbeat == o.lastHeartbeat && clientSeen == o.clientSeen &&
               done == o.done && effects.launches == o.effects.launches && effects.urlOpens == o.effects.urlOpens &&
               effects.finishes == o.effects.finishes && installs == o.installs;
    }
};

Snapshot snapshot(const web::SessionState& state, const std::atomic<int>& installs) {
    Snapshot s;
    {
        std::shared_lock lock(state.mu);
        s.status = state.status;
        s.lastHeartbeat = state.lastHeartbeat;
        s.clientSeen = state.clientSeen;
    }
    s.done = state.waitDone(web::Clock::now());
    s.effects = effects;
    s.installs = installs.load();
    return s;
}

// An install worker that the start route began ends on its own thread; wait
// for it, so that the next request starts from a settled state.
void settle(const web::SessionState& state) {
    for (;;) {
        {
            std::shared_lock lock(state.mu);
            if (!state.status.Installing) return;
        }
        std::this_thread::yield();
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The plainer check: the token in the bytes as sent, or after decoding each
// valid %XX once (the query is decoded once before the check).
bool mayCarryToken(std::string_view raw) {
    if (raw.find(kToken) != std::string_view::npos) return true;
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
            i += 2;
        } else {
            decoded.push_back(raw[i]);
        }
    }
    return decoded.find(kToken) != std::string::npos;
}

bool sameRequest(const http::Request& a, const http::Request& b) {
    return a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body &&
           a.bodyError == b.bodyError;
}

// Every field's name as sent stands before the header section's end: none
// came from after the body.
bool fieldsInHeader(const http::Request& req, std::string_view raw) {
    const std::string_view header = raw.substr(0, raw.find("\r\n\r\n"));
    for (const auto& [name, value] : req.headers) {
        if (header.find(name) == std::string_view::npos) return false;
    }
    return true;
}

bool knownStatus(int status) {
    switch (status) {
        case 200: case 202: case 307: case 400: case 403: case 404: case 405: return true;
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    effects = {};
    const auto installs = std::make_shared<std::atomic<int>>(0);
    const auto state = std::make_shared<web::SessionState>(
        std::string(kToken), web::SessionTimings{}, [installs](const corvane::installer::ProgressReporter& report) {
            installs->fetch_add(1);
            report(8, "Encerrando instâncias em execução");
            report(100, "Concluído");
            return corvane::Error{};
        });
    http::Router router;
    web::registerInstallerRoutes(router, state,
                                 web::RouteEffects{.launchInstalledApp = fakeLaunch,
                                                   .openExternalURL = fakeOpenURL,
                                                   .finishSessionLater = fakeFinishLater});

    while (!rest.empty()) {
        const http::ParsedRequest parsed = http::parseRequest(rest);
        check(parsed.used <= rest.size(), "a request took more bytes than there are");
        if (parsed.outcome != http::ParsedRequest::Outcome::request) break;

        const Snapshot before = snapshot(*state, *installs);
        http::Response res;
        router.serve(parsed.request, res);
        const Snapshot after = snapshot(*state, *installs);
        check(knownStatus(res.status), "an answer with an unexpected status");

        const std::string_view raw = rest.substr(0, parsed.used);
        check(fieldsInHeader(parsed.request, raw), "a field from outside the header section");
        if (parsed.keepAlive) {
            const http::ParsedRequest alone = http::parseRequest(raw);
            check(alone.outcome == http::ParsedRequest::Outcome::request && alone.used == parsed.used &&
                      alone.keepAlive && sameRequest(alone.request, parsed.request),
                  "the bytes a request took, read alone, give another request");
        }
        if (!web::checkToken(parsed.request, kToken)) {
            check(after == before, "a request that fails the token check changed the session");
            check(res.status != 200 && res.status != 202, "a request that fails the token check was served");
        }
        if (!mayCarryToken(raw)) {
            check(after == before, "a request without the token's digits changed the session");
        }
        settle(*state);

        if (!parsed.keepAlive || parsed.used == 0) break;
        rest.remove_prefix(parsed.used);
    }
    // Workers hold the session; none outlives the input.
    settle(*state);
    return 0;
}
