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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json/value.hpp>

#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/state_file.h"
#include "common/http/http_server.h"
#include "monitor/web/status.h"
#include "monitor/notify/senders.h"
#include "monitor/desktop/secret_store.h"
#include "monitor/desktop/desktop.h"
#include "monitor/fleet/address.h"
#include "monitor/poll/local_networks.h"
#include "monitor/poll/scanner.h"
#include "monitor/rules/settings.h"
#include "monitor/history/store.h"
#include "monitor/desktop/fleet_watch.h"
#include "monitor/desktop/notification_policy.h"
#include "monitor/history/recorder.h"
#include "monitor/poll/poll_stats.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/web/agent_server.h"
#include "monitor/web/scan_api.h"
#include "monitor/fleet/device_list.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/poll/poller.h"
#include "monitor/web/status.h"
#include "monitor/url_opener.h"
#include "monitor/web/api.h"
#include "monitor/web/request_values.h"
#include "monitor/notify/dispatcher.h"
#include "monitor/notify/notify_settings.h"
#include "monitor/notify/phone_watch.h"
#include "monitor/desktop/secret_keeper.h"
#include "monitor/web/notify_api.h"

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
// thread, so none of them is cut short by one), and meanwhile runs `every`
// (at least every `period`, and at least once a second).
void waitForStopSignal(const sigset_t& set, std::chrono::milliseconds period, const std::function<void()>& every) {
    const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(kStateCheckPeriod, period);
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    for (;;) {
        const int signal = ::sigtimedwait(&set, nullptr, &timeout);
        if (signal == SIGTERM || signal == SIGINT) return;
        if (signal < 0 && errno == EAGAIN) every();
    }
}

}  // namespace

bool isAgentStatus(std::string_view body) {
    const auto status = web::parseBody(body);
    if (!status || !status->is_object()) return false;
    const boost::json::value* app = status->get_object().if_contains("app");
    return app != nullptr && app->is_string() && app->get_string() == "corvane-monitor";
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

namespace {

// The alerts started within the notification limit before this run, for
// the desktop's count.
std::vector<desktop::AlertStart> recentStarts(const history::Recorder& history, fleet::WallClock::time_point now) {
    const auto window =
        std::chrono::duration_cast<std::chrono::seconds>(desktop::NotificationPolicyOptions{}.perDeviceInterval);
    std::vector<desktop::AlertStart> out;
    for (const history::AlertEntry& entry : history.startsWithin(window, now)) {
        if (const auto kind = rules::parseAlertKind(entry.kind)) {
            out.push_back({entry.device, "", *kind, fleet::WallClock::time_point(std::chrono::seconds(entry.since)),
                           std::nullopt});
        }
    }
    return out;
}

// Phone notifications: how messages leave and where their secrets are kept.
struct NotifyWiring {
    notify::Sender sender;
    desktop::SecretKeeper* secrets = nullptr;  // null: no secret can be kept
};

// The keeper of secrets, opened when first needed: asking the session's
// keyring takes a few calls on the bus (seconds if it hangs), which neither
// the start of the dashboard nor a second copy handing over should wait on.
class LazySecretKeeper final : public desktop::SecretKeeper {
public:
    Error put(const std::string& key, const std::string& secret) override { return keeper().put(key, secret); }
    Expected<std::optional<std::string>> get(const std::string& key) override { return keeper().get(key); }
    Error erase(const std::string& key) override { return keeper().erase(key); }
    std::string where() const override { return keeper().where(); }

private:
    desktop::SecretKeeper& keeper() const {
        std::lock_guard lock(mutex_);
        if (!keeper_) {
            desktop::SecretKeeperOptions options;
            options.timeout = std::chrono::seconds(2);
            options.log = printError;
            keeper_ = desktop::openSecretKeeper(options);
        }
        return *keeper_;
    }

    mutable std::mutex mutex_;
    mutable std::unique_ptr<desktop::SecretKeeper> keeper_;
};

// Messages leave over HTTP or HTTPS (each send resolves its host on its
// own: a few messages an hour need no shared resolver); secrets go to the
// desktop's keyring when the session has one that opens without a prompt,
// else to a file of the agent's own (0600). `keeper` must outlive the agent.
NotifyWiring notifyWiring(std::unique_ptr<desktop::SecretKeeper>& keeper) {
    keeper = std::make_unique<LazySecretKeeper>();
    NotifyWiring wiring;
    wiring.sender = notify::send;
    wiring.secrets = keeper.get();
    return wiring;
}

// The day's figures for the phone's daily summary, from the history and the
// fleet as they stand: the energy is that of the minutes written in the day.
notify::DayFigures dayFigures(const fleet::Fleet& fleet, const history::Recorder& history,
                              fleet::WallClock::time_point from, fleet::WallClock::time_point to) {
    notify::DayFigures day;
    day.from = from;
    day.to = to;
    const auto seconds = [](fleet::WallClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    for (const fleet::Fleet::Brief& device : fleet.briefs(to)) ++(device.online ? day.online : day.offline);
    history::Store* store = history.store();
    if (store == nullptr) return day;
    const std::int64_t hours = std::max<std::int64_t>(1, (seconds(to) - seconds(from) + 3599) / 3600);
    if (const auto points = store->farmHistory(hours, seconds(to))) {
        double sum = 0;
        std::size_t count = 0;
        for (const history::FarmPoint& p : *points) {
            if (p.t < seconds(from) || !p.hashrate) continue;
            sum += *p.hashrate;
            ++count;
        }
        if (count > 0) day.averageHashrate = sum / static_cast<double>(count);
    }
    if (const auto energy = store->farmEnergy(seconds(from), seconds(to)); energy && energy->minutes > 0) {
        day.energyKWh = energy->wattMinutes / 60.0 / 1000.0;
    }
    if (const auto log = store->alertLog(5000, seconds(to))) {
        for (const rules::AlertKindInfo& info : rules::alertKinds()) {
            const auto n = static_cast<std::size_t>(std::count_if(log->begin(), log->end(), [&](const history::AlertEntry& e) {
                return e.kind == info.id && e.since >= seconds(from);
            }));
            if (n > 0) day.alerts.emplace_back(info.kind, n);
        }
    }
    return day;
}

// The agent's parts, in the order they are made, and the steps of its run.
// Data flows one way: the poller records into the fleet, whose events the
// history, the desktop and the poll figures observe; the web routes read
// the fleet and the history.
class Agent {
public:
    Agent(const Options& options, Expected<std::string> statePath, NotifyWiring notifyWiring)
        : options_(options),
          statePath_(std::move(statePath)),
          list_(statePath_),
          control_(list_, fleet_, [this](std::vector<poll::PollTarget> targets, std::chrono::milliseconds interval) {
              poll::Poller* p = poller_.load();
              if (p == nullptr) return;
              p->setInterval(interval);
              p->setTargets(std::move(targets));
          }),
          history_(openHistory(), historyFlushPeriod(std::getenv("CORVANE_HISTORY_FLUSH_MS"))),
          watch_(fleet_),
          scanner_(poll::IdentifyFunction(), addFound()),  // the scanner identifies on its own, with its deadline
          scanApi_(scanner_, [] { return poll::localNetworks(); }),
          notifyConfig_(notifyWiring.secrets,
                        [this](const state::json::Value& value) { return control_.saveSettingsMember("notify", value); }),
          dispatcher_(openOutbox(), std::move(notifyWiring.sender)),
          phoneWatch_([this](const notify::Message& m,
                             const std::vector<notify::AlertRef>& alerts) { return dispatcher_.enqueue(m, alerts); },
                      [this](const std::string& id) {
                          const auto device = fleet_.device(id, fleet::WallClock::now());
                          return device ? device->config.group : std::string();
                      },
                      [this](fleet::WallClock::time_point from, fleet::WallClock::time_point to) {
                          return dayFigures(fleet_, history_, from, to);
                      }),
          notifyApi_(notifyConfig_, dispatcher_,
                     [this](const notify::NotifySettings& settings) { phoneWatch_.setSettings(settings); }) {}

    // The list (and the settings beside it) before the port: the first
    // answer already lists the devices, no request has to read the file
    // while it is being read here, and a long list is read once. The alerts
    // of the last run go on where they were, before any poll.
    void startFleet() {
        control_.start();
        const auto stored = control_.view().content.settings;
        fleet_.setSettings(rules::fromState(stored ? &*stored : nullptr));
        history_.answerPastWith([this](const std::string& id, bool stated, const fleet::Fleet::PastMinutes& minutes) {
            fleet_.restoreHashrate(id, stated, minutes);
        });
        fleet_.setPastHashrate([this](const std::string& id, bool stated, fleet::WallClock::time_point at) {
            history_.askPastHashrate(id, stated, at);
        });
        fleet_.addObserver([this](const fleet::FleetEvent& event) {
            if (event.polled) pollStats_.record(poll::outcomeOf(event.failure ? &*event.failure : nullptr), event.took);
            history_.observe(event);
            watch_.observe(event);
            phoneWatch_.observe(event);
        });
        const auto now = fleet::WallClock::now();
        earlierStarts_ = recentStarts(history_, now);
        const std::vector<fleet::OpenAlert> openAlerts = history_.openAlerts();
        startPhone(openAlerts);
        fleet_.restoreAlerts(openAlerts, now);
    }

    // Phone notifications: the settings with their secrets, the queue's
    // channels, the limits the last run's alerts set. The worker starts
    // with the poller.
    void startPhone(const std::vector<fleet::OpenAlert>& openAlerts) {
        const auto stored = control_.view().content.settings;
        notifyConfig_.load(stored ? &*stored : nullptr);
        if (Error e = notifyConfig_.secretError()) {
            printError("segredos das notificações no celular não puderam ser lidos: " + e.text());
        }
        const notify::NotifySettings settings = notifyConfig_.current();
        dispatcher_.setChannels(notify::channelsOf(settings), false);
        phoneWatch_.setSettings(settings);
        phoneWatch_.rememberEarlier(earlierStarts_);
        // The alerts still in progress whose start went to the phone: their end goes too.
        std::vector<notify::AlertRef> open;
        for (const fleet::OpenAlert& alert : openAlerts) {
            open.push_back({alert.id, std::string(rules::alertKindName(alert.kind)),
                            std::chrono::duration_cast<std::chrono::seconds>(alert.since.time_since_epoch()).count()});
        }
        if (const auto told = dispatcher_.deliveries(open)) {
            for (const notify::Delivery& d : *told) {
                const auto kind = rules::parseAlertKind(d.alert.kind);
                if (d.event == "started" && kind) {
                    phoneWatch_.rememberTold(d.alert.device, *kind,
                                             fleet::WallClock::time_point(std::chrono::seconds(d.alert.since)));
                }
            }
        }
        if (const auto last = dispatcher_.lastQueued("summary", "daily"); last && *last) {
            phoneWatch_.setLastDailySummary(fleet::WallClock::time_point(std::chrono::seconds(**last)));
        }
        if (Error e = dispatcher_.queueError()) printError("notificações no celular não serão enviadas: " + e.text());
    }

    http::Handler handler(Clock::time_point started) {
        web::ApiContext api;
        api.control = &control_;
        api.fleet = &fleet_;
        api.status = [this, started] { return status(started); };
        api.historyError = [this] { return history_.error(); };
        web::AgentRoutes routes;
        routes.fleet = &fleet_;
        routes.history = &history_;
        routes.pollStats = &pollStats_;
        routes.scan = &scanApi_;
        routes.notify = &notifyApi_;
        // One write of state.json; the poll interval is taken from the
        // values in hand.
        routes.saveSettings = [this](const rules::Settings& settings) {
            if (Error err = control_.saveSettings(settings)) return err;
            fleet_.setSettings(settings);
            watch_.setNotificationsEnabled(settings.notifications);
            return Error{};
        };
        return web::agentHandler(api, routes);
    }

    // Without a poller the list is kept without being polled.
    void startPoller() {
        auto started = poll::Poller::start(poll::PollerOptions{}, [this](poll::PollResult result) {
            fleet_.record(std::move(result));
        });
        if (started) {
            ownedPoller_ = std::move(*started);
            poller_ = ownedPoller_.get();
        } else {
            printError("os equipamentos não serão consultados: " + started.error().text());
        }
        control_.reapply();  // to the poller, which did not run at start()
        dispatcher_.start();
    }

    // No session bus: no icon and no notifications; nothing else changes.
    void startDesktop() {
        desktop::DesktopOptions desktopOptions;
        desktopOptions.tray = options_.tray;
        desktopOptions.notifications = fleet_.settings().notifications;
        desktopOptions.openDashboard = [](const std::string& deviceId) { (void)openInBrowser(dashboardURLFor(deviceId)); };
        // "Sair": the same orderly end as SIGTERM, on the main thread.
        desktopOptions.quit = [] { ::kill(::getpid(), SIGTERM); };
        auto started = desktop::Desktop::start(std::move(desktopOptions));
        if (!started) return;
        desktop_ = std::move(*started);
        watch_.attach(desktop_.get(), earlierStarts_);
        desktopShown_ = desktop_.get();
    }

    // Once a second on the main thread: changes other programs made to
    // state.json, the offline rule between polls, the tray, the history's
    // writes.
    void tick() {
        if (control_.refresh()) reloadPhone();
        const auto now = fleet::WallClock::now();
        fleet_.tick(now);
        watch_.tick(now);
        phoneWatch_.tick(now);
        history_.tick(now);
    }

    // Another program changed state.json: its notification settings too,
    // perhaps. Waiting messages stay (the secrets may not have been read).
    void reloadPhone() {
        const auto stored = control_.view().content.settings;
        notifyConfig_.load(stored ? &*stored : nullptr);
        const notify::NotifySettings settings = notifyConfig_.current();
        dispatcher_.setChannels(notify::channelsOf(settings), false);
        phoneWatch_.setSettings(settings);
    }
    std::chrono::milliseconds tickPeriod() const { return history_.flushPeriod(); }

    // The server first: a handler in progress (a save of state.json) runs
    // to its end, and no change reaches the poller after that. Then the
    // scan and the poller, whose exchanges in flight are abandoned.
    void stop(http::Server& server) {
        const Error served = server.shutdown(std::chrono::milliseconds(100));
        scanner_.stop();
        if (ownedPoller_) ownedPoller_->stop();
        poller_ = nullptr;
        dispatcher_.stop();
        if (desktop_) {
            desktopShown_ = nullptr;
            watch_.attach(nullptr);
            desktop_->stop();
        }
        history_.flush(fleet::WallClock::now());
        (void)served;  // requests still running after the grace are abandoned with the process
    }

private:
    static std::unique_ptr<history::Store> openHistory() {
        const auto path = history::historyPath();
        return path ? history::Store::open(*path) : nullptr;
    }

    // The phone's queue, in the history file.
    static Expected<std::unique_ptr<notify::Outbox>> openOutbox() {
        const auto path = history::historyPath();
        if (!path) return fail(path.error());
        return notify::Outbox::open(*path, std::chrono::milliseconds(1000));
    }

    // One save for a whole batch of miners found by a scan; miners already
    // listed are skipped, and a full list keeps what it has.
    poll::FoundBatchFunction addFound() {
        return [this](const std::vector<poll::FoundMiner>& found) {
            std::vector<fleet::Device> devices;
            devices.reserve(found.size());
            for (const poll::FoundMiner& miner : found) {
                const auto parsed = fleet::parseHost(miner.host);
                if (parsed) devices.push_back(fleet::Device{fleet::Endpoint{*parsed, miner.port}, "", ""});
            }
            const auto added = control_.addAll(devices);
            if (added.error) printError("mineradores encontrados na busca não foram adicionados: " + added.error.text());
        };
    }

    web::AgentStatus status(Clock::time_point started) const {
        web::AgentStatus s;
        s.version = CORVANE_MONITOR_VERSION;
        s.uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
        s.startWithSystem = web::startupSettingFrom(list_.settings());  // state.json as last read
        s.tray = options_.tray;
        s.startup = options_.startup;
        s.stateError = control_.view().stateError;
        desktop::Desktop* d = desktopShown_.load();
        s.trayIcon = d != nullptr && d->trayShown();
        return s;
    }

    const Options options_;
    const Expected<std::string> statePath_;
    fleet::DeviceList list_;
    fleet::Fleet fleet_;
    // Set once the poller runs; until then (and if it cannot start) the
    // list is kept without being polled.
    std::atomic<poll::Poller*> poller_{nullptr};
    fleet::FleetControl control_;
    history::Recorder history_;
    poll::PollStats pollStats_;
    desktop::FleetWatch watch_;
    poll::Scanner scanner_;
    web::ScanApi scanApi_;
    std::unique_ptr<poll::Poller> ownedPoller_;
    std::unique_ptr<desktop::Desktop> desktop_;
    std::atomic<desktop::Desktop*> desktopShown_{nullptr};
    // The last run's alert starts within the notification limit, read
    // before any poll, for the desktop's count once it is attached.
    std::vector<desktop::AlertStart> earlierStarts_;
    // Phone notifications: made after the fleet and the history they read.
    notify::NotifyConfig notifyConfig_;
    notify::Dispatcher dispatcher_;
    notify::PhoneWatch phoneWatch_;
    web::NotifyApi notifyApi_;
};

}  // namespace

int runAgent(const Options& options) {
    const Clock::time_point started = Clock::now();
    // Before any thread starts (the server's is the first), so that every
    // thread inherits the mask: a stop signal is then taken only by the main
    // thread's waits, and the agent always ends in order, history flushed.
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Expected<std::string> statePath = state::statePath();
    if (statePath) tightenConfigFolder(paths::dirName(*statePath));

    std::unique_ptr<desktop::SecretKeeper> secrets;
    Agent agent(options, std::move(statePath), notifyWiring(secrets));
    agent.startFleet();
    const http::Handler handler = agent.handler(started);
    std::unique_ptr<http::Server> server;
    switch (takePort(handler, server, signals)) {
        case PortOutcome::listening: break;
        case PortOutcome::handedOver: openDashboard(options); return 0;
        case PortOutcome::failed: return 1;
        case PortOutcome::stopped: return 0;
    }
    agent.startPoller();
    agent.startDesktop();
    openDashboard(options);
    waitForStopSignal(signals, agent.tickPeriod(), [&agent] { agent.tick(); });
    agent.stop(*server);
    return 0;
}

}  // namespace corvane::monitor
