#include "monitor/agent.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http/router.h"
#include "common/state/state_file.h"
#include "monitor/dashboard.h"
#include "monitor/fleet/device_list.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/fleet/poller.h"
#include "monitor/http_server.h"
#include "monitor/state_file.h"
#include "monitor/url_opener.h"
#include "monitor/web/api.h"

namespace corvane::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// How long a program holding the port may take to answer our status request.
constexpr auto kProbeTimeout = std::chrono::milliseconds(2000);
// Between another copy's bind and listen, and while a stopping copy lets go
// of the port, the port is taken but nobody answers; these retries ride
// that out.
constexpr int kBindAttempts = 20;
constexpr auto kBindRetryDelay = std::chrono::milliseconds(100);
// How often the main thread looks whether another program changed state.json.
constexpr auto kStateCheckPeriod = std::chrono::seconds(1);

void printError(const std::string& line) {
    std::fputs(("corvane-monitor: " + line + "\n").c_str(), stderr);
}

void portTakenError() {
    printError("a porta 8844 de 127.0.0.1 já está em uso por outro programa; "
               "feche esse programa e abra o Corvane Monitor novamente");
}

void openDashboard(const Options& options) {
    if (!options.openBrowser) return;
    // No opener on this desktop is not an error: the dashboard is still
    // served, and the user can reach it by its address.
    (void)openInBrowser(std::string(kDashboardURL));
}

enum class PortOutcome { listening, handedOver, failed };

// Takes the dashboard's port, or finds the running copy that holds it.
PortOutcome takePort(const http::Handler& handler, std::unique_ptr<agent_http::Server>& server) {
    for (int attempt = 1;; ++attempt) {
        auto listening = agent_http::Server::listen(kDashboardPort, handler);
        if (listening) {
            server = std::move(*listening);
            return PortOutcome::listening;
        }
        if (!listening.error().is(std::errc::address_in_use)) {
            printError("não foi possível abrir o painel em 127.0.0.1:8844: " + listening.error().text());
            return PortOutcome::failed;
        }
        const auto answer = agent_http::fetchLoopback(kDashboardPort, "/api/status", kProbeTimeout);
        if (answer) {
            if (answer->status == 200 && isAgentStatus(answer->body)) return PortOutcome::handedOver;
            portTakenError();
            return PortOutcome::failed;
        }
        if (!answer.error().is(std::errc::connection_refused) || attempt == kBindAttempts) {
            portTakenError();
            return PortOutcome::failed;
        }
        std::this_thread::sleep_for(kBindRetryDelay);
    }
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits on the calling thread for SIGTERM or SIGINT (blocked in every
// thread, so none of them is cut short by one), and meanwhile picks up
// changes that other programs make to state.json.
void waitForStopSignal(const sigset_t& set, fleet::FleetControl& control) {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(kStateCheckPeriod);
    const timespec wait{static_cast<time_t>(period.count() / 1000000000), static_cast<long>(period.count() % 1000000000)};
    for (;;) {
        const int signal = ::sigtimedwait(&set, nullptr, &wait);
        if (signal == SIGTERM || signal == SIGINT) return;
        if (signal < 0 && errno == EAGAIN) control.refresh();
    }
}

}  // namespace

bool isAgentStatus(std::string_view body) {
    try {
        const auto status = nlohmann::json::parse(body);
        if (!status.is_object()) return false;
        const auto app = status.find("app");
        return app != status.end() && app->is_string() && app->get<std::string>() == "corvane-monitor";
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

int runAgent(const Options& options) {
    const Clock::time_point started = Clock::now();
    fleet::DeviceList list(state::statePath());
    fleet::Fleet fleet;
    // Set once the poller runs; until then (and if it cannot start) the
    // list is kept without being polled.
    fleet::Poller* poller = nullptr;
    fleet::FleetControl control(list, fleet, [&poller](std::vector<fleet::PollTarget> targets,
                                                       std::chrono::milliseconds interval) {
        if (poller == nullptr) return;
        poller->setInterval(interval);
        poller->setTargets(std::move(targets));
    });

    auto status = [options, started, &control] {
        AgentStatus s;
        s.version = CORVANE_MONITOR_VERSION;
        s.uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
        s.startWithSystem = readStartupSetting();
        s.tray = options.tray;
        s.startup = options.startup;
        s.stateError = control.view().stateError;
        return s;
    };
    http::Router router;
    router.add("GET", "/", [status, &fleet](const http::Request& req, http::Response& res) {
        // The router sends every path without a route of its own here.
        if (req.path != "/") {
            res.status = 404;
            return;
        }
        AgentStatus s = status();
        s.devices = static_cast<int>(fleet.devices(fleet::WallClock::now()).size());
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = dashboardPage(s);
    });
    web::ApiContext api;
    api.control = &control;
    api.fleet = &fleet;
    api.status = status;
    web::addApiRoutes(router, api);

    std::unique_ptr<agent_http::Server> server;
    switch (takePort(web::apiHandler(std::move(router)), server)) {
        case PortOutcome::listening: break;
        case PortOutcome::handedOver: openDashboard(options); return 0;
        case PortOutcome::failed: return 1;
    }

    // From here on the stop signals are taken by waitForStopSignal only;
    // the threads started below inherit the mask.
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto startedPoller = fleet::Poller::start(fleet::PollerOptions{}, [&fleet](const fleet::PollResult& result) {
        fleet.record(result);
    });
    std::unique_ptr<fleet::Poller> ownedPoller;
    if (startedPoller) {
        ownedPoller = std::move(*startedPoller);
        poller = ownedPoller.get();
    } else {
        printError("os equipamentos não serão consultados: " + startedPoller.error().text());
    }
    control.start();

    Error served;
    std::thread serving([&server, &served] { served = server->run(); });
    openDashboard(options);
    waitForStopSignal(signals, control);

    // The server first: a handler in progress (a save of state.json) runs
    // to its end before run() returns, and no change reaches the poller
    // after that. Then the poller, whose exchanges in flight are abandoned.
    server->stop();
    serving.join();
    if (ownedPoller) ownedPoller->stop();
    if (served) {
        printError(served.text());
        return 1;
    }
    return 0;
}

}  // namespace corvane::monitor
