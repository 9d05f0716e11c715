#include "monitor/agent.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/state_file.h"
#include "common/http/http_server.h"
#include "monitor/dashboard.h"
#include "monitor/desktop/desktop.h"
#include "monitor/fleet/address.h"
#include "monitor/poll/local_networks.h"
#include "monitor/poll/scanner.h"
#include "monitor/rules/settings.h"
#include "monitor/history/store.h"
#include "monitor/monitoring.h"
#include "monitor/alert_settings_file.h"
#include "monitor/web/agent_server.h"
#include "monitor/web/scan_api.h"
#include "monitor/fleet/device_list.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/poll/poller.h"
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

enum class PortOutcome { listening, handedOver, failed, stopped };

// True when one of the (blocked) `signals` arrived within `delay`.
bool stopSignalWithin(const sigset_t& signals, std::chrono::milliseconds delay) {
    const timespec wait{static_cast<time_t>(delay.count() / 1000), static_cast<long>(delay.count() % 1000) * 1000000};
    for (;;) {
        const int signal = ::sigtimedwait(&signals, nullptr, &wait);
        if (signal == SIGTERM || signal == SIGINT) return true;
        if (signal < 0 && errno == EAGAIN) return false;
        // EINTR: another signal's handler ran; waiting the whole delay
        // again only makes the retry a little later.
    }
}

// Takes the dashboard's port, or finds the running copy that holds it. A
// stop signal while it waits for the port ends the wait.
PortOutcome takePort(const http::Handler& handler, std::unique_ptr<http::Server>& server, const sigset_t& signals) {
    for (int attempt = 1;; ++attempt) {
        auto listener = http::Listener::openLoopback(kDashboardPort);
        if (listener) {
            auto serving = http::Server::start(*listener, handler, web::serverOptions());
            if (!serving) {
                printError("não foi possível abrir o painel em 127.0.0.1:8844: " + serving.error().text());
                return PortOutcome::failed;
            }
            server = std::move(*serving);
            return PortOutcome::listening;
        }
        if (!listener.error().is(std::errc::address_in_use)) {
            printError("não foi possível abrir o painel em 127.0.0.1:8844: " + listener.error().text());
            return PortOutcome::failed;
        }
        const auto answer = http::fetchLoopback(kDashboardPort, "/api/status", kProbeTimeout);
        if (answer) {
            if (answer->status == 200 && isAgentStatus(answer->body)) return PortOutcome::handedOver;
            portTakenError();
            return PortOutcome::failed;
        }
        if (!answer.error().is(std::errc::connection_refused) || attempt == kBindAttempts) {
            portTakenError();
            return PortOutcome::failed;
        }
        if (stopSignalWithin(signals, kBindRetryDelay)) return PortOutcome::stopped;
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
// changes that other programs make to state.json and ticks the monitoring
// (at least every `tick`).
void waitForStopSignal(const sigset_t& set, fleet::FleetControl& control, Monitoring& monitoring,
                       std::chrono::milliseconds tick) {
    const std::chrono::nanoseconds period = std::min<std::chrono::nanoseconds>(kStateCheckPeriod, tick);
    const timespec wait{static_cast<time_t>(period.count() / 1000000000), static_cast<long>(period.count() % 1000000000)};
    for (;;) {
        const int signal = ::sigtimedwait(&set, nullptr, &wait);
        if (signal == SIGTERM || signal == SIGINT) return;
        if (signal < 0 && errno == EAGAIN) {
            control.refresh();
            monitoring.tick(fleet::WallClock::now());
        }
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

namespace {

std::string dashboardURLFor(const std::string& deviceId) {
    if (deviceId.empty()) return std::string(kDashboardURL);
    std::string url = std::string(kDashboardURL) + "/#/device/";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char c : deviceId) {
        if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
            url.push_back(static_cast<char>(c));
        } else {
            url += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return url;
}


// The folder and our files in it are the user's alone, whatever the umask
// or someone else did to them since the last run; what was found opened up
// is said in the log.
void tightenConfigFolder(const std::string& folder) {
    const auto tightened = files::tightenPrivateDir(folder);
    if (!tightened) {
        printError("não foi possível restringir as permissões de " + folder + ": " + tightened.error().text());
        return;
    }
    for (const std::string& path : *tightened) {
        printError("permissões de " + path + " estavam abertas a outros usuários; restritas ao usuário");
    }
}

}  // namespace

int runAgent(const Options& options) {
    const Clock::time_point started = Clock::now();
    // Before any thread starts (the server's is the first), so that every
    // thread inherits the mask: a stop signal is then taken only by the main
    // thread's waits, and the agent always ends in order, history flushed.
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const Expected<std::string> statePath = state::statePath();
    if (statePath) tightenConfigFolder(paths::dirName(*statePath));
    fleet::DeviceList list(statePath);
    fleet::Fleet fleet;
    // Set once the poller runs; until then (and if it cannot start) the
    // list is kept without being polled.
    std::atomic<poll::Poller*> poller{nullptr};
    fleet::FleetControl control(list, fleet, [&poller](std::vector<poll::PollTarget> targets,
                                                       std::chrono::milliseconds interval) {
        poll::Poller* p = poller.load();
        if (p == nullptr) return;
        p->setInterval(interval);
        p->setTargets(std::move(targets));
    });
    // The list (and the settings beside it) before the port: the first
    // answer already lists the devices, no request has to read the file
    // while it is being read here, and a long list is read once.
    control.start();

    std::unique_ptr<history::Store> store;
    if (const auto path = history::historyPath()) store = history::Store::open(*path);
    const std::chrono::milliseconds flushPeriod = historyFlushPeriod(std::getenv("CORVANE_HISTORY_FLUSH_MS"));
    Monitoring monitoring(fleet, std::move(store), alertSettingsFrom(control.view().content.settings), flushPeriod);
    fleet.addObserver([&monitoring](const poll::PollResult& result, const fleet::DeviceState& state) {
        monitoring.onPoll(result, state);
    });
    // The alerts of the last run go on where they were, before any poll.
    monitoring.restore(fleet::WallClock::now());

    poll::Scanner scanner(
        [&poller](std::string host, std::uint16_t port, std::function<void(const poll::PollResult&)> done) {
            poll::Poller* p = poller.load();
            if (p == nullptr) {
                poll::PollResult failed;
                failed.snapshot = fail(Error::message("consultas indisponíveis"));
                return done(failed);
            }
            p->identify(std::move(host), port, std::move(done));
        },
        poll::FoundBatchFunction([&control](const std::vector<poll::FoundMiner>& found) {
            std::vector<fleet::Device> devices;
            devices.reserve(found.size());
            for (const poll::FoundMiner& miner : found) {
                const auto parsed = fleet::parseHost(miner.host);
                if (parsed) devices.push_back(fleet::Device{fleet::Endpoint{*parsed, miner.port}, "", ""});
            }
            // One save for the whole batch; miners already listed are
            // skipped, and a full list keeps what it has.
            const auto added = control.addAll(devices);
            if (added.error) printError("mineradores encontrados na busca não foram adicionados: " + added.error.text());
        }));
    web::ScanApi scanApi(scanner, [] { return poll::localNetworks(); });

    std::atomic<desktop::Desktop*> desktopShown{nullptr};
    auto status = [options, started, &list, &control, &desktopShown] {
        AgentStatus s;
        s.version = CORVANE_MONITOR_VERSION;
        s.uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
        s.startWithSystem = startupSettingFrom(list.settings());  // state.json as last read
        s.tray = options.tray;
        s.startup = options.startup;
        s.stateError = control.view().stateError;
        desktop::Desktop* d = desktopShown.load();
        s.trayIcon = d != nullptr && d->trayShown();
        return s;
    };
    web::ApiContext api;
    api.control = &control;
    api.fleet = &fleet;
    api.status = status;
    api.historyError = [&monitoring] { return monitoring.historyError(); };
    web::AgentRoutes extra;
    extra.monitoring = &monitoring;
    extra.fleet = &fleet;
    extra.scan = &scanApi;
    extra.saveSettings = [&control, &monitoring](const rules::Settings& settings) {
        if (Error err = control.saveSettings(settings)) return err;  // and applies the poll interval
        monitoring.setSettings(settings);
        return Error{};
    };
    const http::Handler handler = web::agentHandler(api, extra);

    std::unique_ptr<http::Server> server;
    switch (takePort(handler, server, signals)) {
        case PortOutcome::listening: break;
        case PortOutcome::handedOver: openDashboard(options); return 0;
        case PortOutcome::failed: return 1;
        case PortOutcome::stopped: return 0;
    }

    auto startedPoller = poll::Poller::start(poll::PollerOptions{}, [&fleet](const poll::PollResult& result) {
        fleet.record(result);
    });
    std::unique_ptr<poll::Poller> ownedPoller;
    if (startedPoller) {
        ownedPoller = std::move(*startedPoller);
        poller = ownedPoller.get();
    } else {
        printError("os equipamentos não serão consultados: " + startedPoller.error().text());
    }
    control.reapply();  // to the poller, which did not run at start()

    // No session bus: no icon and no notifications; nothing else changes.
    desktop::DesktopOptions desktopOptions;
    desktopOptions.tray = options.tray;
    desktopOptions.notifications = monitoring.settings().notifications;
    desktopOptions.openDashboard = [](const std::string& deviceId) { (void)openInBrowser(dashboardURLFor(deviceId)); };
    // "Sair": the same orderly end as SIGTERM, on the main thread.
    desktopOptions.quit = [] { ::kill(::getpid(), SIGTERM); };
    std::unique_ptr<desktop::Desktop> desktop;
    if (auto startedDesktop = desktop::Desktop::start(std::move(desktopOptions))) {
        desktop = std::move(*startedDesktop);
        monitoring.attachDesktop(desktop.get());
        desktopShown = desktop.get();
    }

    openDashboard(options);
    waitForStopSignal(signals, control, monitoring, flushPeriod);

    // The server first: a handler in progress (a save of state.json) runs
    // to its end, and no change reaches the poller after that. Then the
    // scan and the poller, whose exchanges in flight are abandoned.
    const Error served = server->shutdown(std::chrono::milliseconds(100));
    scanner.stop();
    if (ownedPoller) ownedPoller->stop();
    poller = nullptr;
    if (desktop) {
        desktopShown = nullptr;
        monitoring.attachDesktop(nullptr);
        desktop->stop();
    }
    monitoring.flushHistory(fleet::WallClock::now());
    (void)served;  // requests still running after the grace are abandoned with the process
    return 0;
}

}  // namespace corvane::monitor
