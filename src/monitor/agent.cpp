#include "monitor/agent.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/dashboard.h"
#include "monitor/http_server.h"
#include "monitor/state_file.h"
#include "monitor/url_opener.h"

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

void printError(const std::string& line) {
    std::fputs(("corvane-monitor: " + line + "\n").c_str(), stderr);
}

void portTakenError() {
    printError("a porta 8844 de 127.0.0.1 ja esta em uso por outro programa; "
               "feche esse programa e abra o Corvane Monitor novamente");
}

void openDashboard(const Options& options) {
    if (!options.openBrowser) return;
    // No opener on this desktop is not an error: the dashboard is still
    // served, and the user can reach it by its address.
    (void)openInBrowser(std::string(kDashboardURL));
}

std::vector<http::Route> dashboardRoutes(const Options& options, Clock::time_point started) {
    auto status = [options, started] {
        AgentStatus s;
        s.version = CORVANE_MONITOR_VERSION;
        s.uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
        s.startWithSystem = readStartupSetting();
        s.tray = options.tray;
        s.startup = options.startup;
        return s;
    };
    return {
        {"/", [status] { return http::Response{200, "text/html; charset=utf-8", dashboardPage(status())}; }},
        {"/api/status", [status] { return http::Response{200, "application/json", statusJson(status())}; }},
    };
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
    std::unique_ptr<http::Server> server;
    for (int attempt = 1; !server; ++attempt) {
        auto listening = http::Server::listen(kDashboardPort, dashboardRoutes(options, started));
        if (listening) {
            server = std::move(*listening);
            break;
        }
        if (!listening.error().is(std::errc::address_in_use)) {
            printError("nao foi possivel abrir o painel em 127.0.0.1:8844: " + listening.error().text());
            return 1;
        }
        const auto answer = http::fetchLoopback(kDashboardPort, "/api/status", kProbeTimeout);
        if (answer) {
            if (answer->status == 200 && isAgentStatus(answer->body)) {
                // Another copy of us already serves the dashboard.
                openDashboard(options);
                return 0;
            }
            portTakenError();
            return 1;
        }
        if (!answer.error().is(std::errc::connection_refused) || attempt == kBindAttempts) {
            portTakenError();
            return 1;
        }
        std::this_thread::sleep_for(kBindRetryDelay);
    }
    openDashboard(options);
    if (Error err = server->runUntilSignal()) {
        printError(err.text());
        return 1;
    }
    return 0;
}

}  // namespace corvane::monitor
