/*
 * Answers the installer page's HTTP requests from one shared session state. Registration wraps
 * each route in a token check; past it, a route works on the status record and heartbeat under the
 * state's mutex, calls a function from RouteEffects, or both. Start launches a detached worker
 * that runs the install sequence and writes its progress into the same record that the status
 * route copies out. Finish and close don't end the session themselves but schedule its end after a
 * short delay.
 */
#include "installer/web/api.h"

#include <mutex>
#include <thread>

#include <boost/json/parser.hpp>

#include "common/text.h"
#include "installer/web/page.h"
#include "installer/web/token.h"

namespace corvane::installer::web {
namespace {

using State = std::shared_ptr<SessionState>;

// Reads the body as one JSON value and takes from it the member `name`
// (matched without regard to case; the last match wins) when it has the JSON
// type that T needs; null leaves `out` alone. False when the body is empty or
// not JSON, is not an object, or a matching member has another type.
template <class T>
bool decodeMember(const std::string& body, std::string_view name, T& out) {
    boost::json::value value;
    try {
        // One value, and what follows it is not looked at.
        boost::json::parser parser;
        boost::json::error_code ec;
        parser.write_some(body.data(), body.size(), ec);
        if (ec) return false;
        // A body cut short, such as `{"launch":`, sets no error in write_some; release() throws
        // for the incomplete value, and the catch turns that into false.
        value = parser.release();
    } catch (const std::exception&) {
        return false;
    }
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    bool ok = true;
    for (const auto& member : value.get_object()) {
        // Null members are skipped, so `{"url":"a","URL":null}` still yields "a".
        if (!text::equalFold(member.key(), name) || member.value().is_null()) continue;
        if constexpr (std::is_same_v<T, bool>) {
            if (member.value().is_bool()) {
                out = member.value().get_bool();
                continue;
            }
        } else {
            if (member.value().is_string()) {
                out.assign(member.value().get_string());
                continue;
            }
        }
        // The loop goes on after a wrong type, so `out` may hold another match's value even though
        // the result is false.
        ok = false;
    }
    return ok;
}

void runInstallWorker(const State& state) {
    const ProgressReporter report = [&state](std::int64_t percent, std::string_view detail) {
        std::unique_lock lock(state->mu);
        state->status.Percent = percent;
        state->status.Detail.assign(detail);
    };
    // Called without holding `mu`: the reporter locks it for every update, and status requests
    // need it while the install runs.
    const Error err = state->install(report);
    std::unique_lock lock(state->mu);
    // Installing and the outcome change under one lock, so no poll can see a stopped install with
    // neither Done nor Error set. After a failure Percent keeps the last reported value.
    state->status.Installing = false;
    if (err) {
        state->status.Error = err.text();
    } else {
        state->status.Percent = 100;
        state->status.Done = true;
    }
}

// Called with `mu` held exclusively and the record just set to the start value.
void startInstallWorkerLocked(const State& state) {
    try {
        // The thread's own copy of the pointer keeps the state alive for the whole install, which
        // `report` relies on, as it captures by reference. The worker's first update waits until
        // the caller releases `mu`.
        std::thread([state] { runInstallWorker(state); }).detach();
    } catch (const std::system_error& e) {
        state->status.Installing = false;
        state->status.Error = std::string("falha ao iniciar a instalacao: ") + e.what();
    }
}

using Route = void (*)(const State&, const RouteEffects&, const http::Request&, http::Response&);

// Wraps a route so that a request without the right token is answered 403
// and never reaches it.
http::Handler guarded(const State& state, const RouteEffects& effects, Route route) {
    // Captures copies, because the handler is kept by the router and runs long after registration
    // has returned.
    return [state, effects, route](const http::Request& req, http::Response& res) {
        if (!checkToken(req, state->token)) {
            forbidden(res);
            return;
        }
        route(state, effects, req, res);
    };
}

void pageRoute(const State& state, const RouteEffects&, const http::Request&, http::Response& res) {
    {
        std::unique_lock lock(state->mu);
        // From here on the supervising loop applies the heartbeat limit instead of the no-client
        // limit.
        state->clientSeen = true;
        state->lastHeartbeat = Clock::now();
    }
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = renderInstallerWebBridgeHTML(state->token);
}

void statusRoute(const State& state, const RouteEffects&, const http::Request&, http::Response& res) {
    linuxInstallerStatus snapshot;
    {
        std::unique_lock lock(state->mu);
        state->clientSeen = true;
        state->lastHeartbeat = Clock::now();
        // Copied under the lock so that the JSON is built after its release and doesn't hold up
        // the worker.
        snapshot = state->status;
    }
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.body = statusJSON(snapshot);
}

void startRoute(const State& state, const RouteEffects&, const http::Request&, http::Response& res) {
    {
        std::unique_lock lock(state->mu);
        state->lastHeartbeat = Clock::now();
        // Test and reset happen under one exclusive lock, so two simultaneous requests start one
        // worker; the second is answered 202 as well. Once a run has ended, a new start replaces
        // its record.
        if (!state->status.Installing) {
            state->status = linuxInstallerStatus::started();
            startInstallWorkerLocked(state);
        }
    }
    res.status = 202;
}

void finishRoute(const State& state, const RouteEffects& effects, const http::Request& req, http::Response& res) {
    bool launch = false;
    // Resets the flag because a failed decode can leave it true, as with
    // `{"launch":true,"Launch":1}`.
    if (!decodeMember(req.body, "launch", launch)) launch = false;
    effects.launchInstalledApp(launch);
    res.status = 200;
    effects.finishSessionLater(state, state->timings.finishDelay);
}

void closeRoute(const State& state, const RouteEffects& effects, const http::Request&, http::Response& res) {
    res.status = 200;
    effects.finishSessionLater(state, state->timings.finishDelay);
}

void openURLRoute(const State&, const RouteEffects& effects, const http::Request& req, http::Response& res) {
    std::string url;
    // The answer is 200 even when the body is unusable or the address is refused; the page learns
    // nothing of either.
    if (!req.bodyError && decodeMember(req.body, "url", url)) {
        (void)effects.openExternalURL(text::trimSpace(url));
    }
    res.status = 200;
}

}  // namespace

void registerInstallerRoutes(http::Router& router, const std::shared_ptr<SessionState>& state,
                             RouteEffects effects) {
    router.add("GET", "/", guarded(state, effects, pageRoute));
    router.add("GET", "/api/status", guarded(state, effects, statusRoute));
    router.add("POST", "/api/start", guarded(state, effects, startRoute));
    router.add("POST", "/api/finish", guarded(state, effects, finishRoute));
    router.add("POST", "/api/close", guarded(state, effects, closeRoute));
    router.add("POST", "/api/open-url", guarded(state, effects, openURLRoute));
}

}  // namespace corvane::installer::web
