#include "installer/web/session.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/process_tree.h"
#include "common/text.h"
#include "installer/dialogs.h"
#include "installer/web/api.h"
#include "installer/web/browser.h"
#include "common/http/http_server.h"
#include "common/http/router.h"
#include "installer/web/token.h"

namespace corvane::installer::web {
namespace {

// How long the clean-up waits for a killed browser's processes to end.
constexpr std::chrono::milliseconds kBrowserEndWait{1500};

// Runs a clean-up when the scope is left, whichever way.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

// The user's cache folder, or the temporary folder when there is none. A
// blank or relative HOME would make the cache folder relative to the working
// folder.
std::string profileBase() {
    const auto cache = env::userCacheDir();
    if (cache && !text::isBlank(*cache) && paths::isAbsolute(*cache)) return *cache;
    return env::tempDir();
}

std::vector<std::string> browserArguments(const std::string& uiURL, const std::string& profileDir) {
    std::vector<std::string> args{
        "--app=" + uiURL,
        "--window-size=700,660",
        "--user-data-dir=" + profileDir,
        "--no-first-run",
        "--no-default-browser-check",
    };
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    return args;
}

// The browser we started. Its watcher reaps it, after which its process id
// may belong to someone else; the pidfd keeps our kill aimed at our browser.
class BrowserProcess {
public:
    // Through syscall(2): the glibc wrappers' header lacks C linkage in C++.
    explicit BrowserProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~BrowserProcess() {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::shared_ptr<std::atomic<bool>>& reaped() const { return reaped_; }

    // SIGKILL to the browser and to the helper processes it started, which
    // would otherwise go on writing into the profile folder while they wind
    // down. Errors (they ended already) are ignored.
    void kill() {
        helpers_ = process::descendantsOf(pid_);
        // A process id is not reused while its process (or zombie) lasts: if
        // the browser still held it after the list was made, the list is of
        // its own helpers. Once it is reaped, the id may be someone else's.
        if (!holdsItsId()) helpers_.clear();
        if (pidfd_ >= 0) {
            (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        } else if (!reaped_->load()) {  // kernels without pidfd
            (void)::kill(pid_, SIGKILL);
        }
        for (pid_t helper : helpers_) (void)::kill(helper, SIGKILL);
        killed_ = true;
    }

    // After kill(): waits, at most `limit`, until the browser and its
    // helpers have ended.
    void waitUntilEnded(std::chrono::milliseconds limit) const {
        if (!killed_) return;
        const auto deadline = Clock::now() + limit;
        const auto ended = [this] {
            for (pid_t helper : helpers_) {
                if (!process::hasEnded(helper)) return false;
            }
            return reaped_->load();
        };
        while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    bool holdsItsId() const {
        if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0;
        return !reaped_->load();
    }

    pid_t pid_;
    int pidfd_;
    std::shared_ptr<std::atomic<bool>> reaped_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<pid_t> helpers_;
    bool killed_ = false;
};

struct Observation {
    bool clientSeen;
    bool installing;
    Clock::time_point lastHeartbeat;
};

Observation observe(const SessionState& state) {
    std::shared_lock lock(state.mu);
    return {state.clientSeen, state.status.Installing, state.lastHeartbeat};
}

bool supervise(const SessionState& state, BrowserProcess& browser) {
    const SessionTimings& t = state.timings;
    const Clock::time_point startedAt = Clock::now();
    Clock::time_point nextTick = startedAt + t.tick;
    for (;;) {
        if (state.waitDone(nextTick)) {
            browser.kill();
            return observe(state).clientSeen;
        }
        const Clock::time_point now = Clock::now();
        while (nextTick <= now) nextTick += t.tick;  // a late tick is not made up for
        const Observation seen = observe(state);
        if (!seen.clientSeen && now - startedAt > t.noClient) {
            browser.kill();
            return false;
        }
        if (seen.clientSeen && !seen.installing && now - seen.lastHeartbeat > t.heartbeat) {
            return true;  // a hung or closed page; the window is left alone
        }
    }
}

}  // namespace

bool runWebViewInstaller() { return runWebViewInstaller(SessionOptions{}); }

bool runWebViewInstaller(const SessionOptions& options) {
    if (!hasGraphicalSession()) return false;
    const FoundBrowser browserExe = findLinuxAppWindowBrowser();
    if (!browserExe.found) return false;

    auto listener = http::Listener::openLoopback();
    if (!listener) return false;
    OnExit closeListener([&] { (void)listener->close(); });

    // Without a secret the API would be open to every local program.
    const auto token = randomInstallerToken();
    if (!token) return false;
    const auto state = std::make_shared<SessionState>(*token, options.timings, options.install);

    http::Router router;
    registerInstallerRoutes(router, state);
    auto server = http::Server::start(
        *listener, [router = std::move(router)](const http::Request& req, http::Response& res) { router.serve(req, res); },
        http::ServerOptions{.readHeaderTimeout = options.timings.readHeader});
    if (!server) return false;
    OnExit shutdownServer([&] { (void)(*server)->shutdown(options.timings.shutdownGrace); });

    const std::string uiURL = "http://" + listener->address() + "/?token=" + *token;
    const std::string profileDir =
        paths::join({profileBase(), "Corvane-Installer-UI-" + std::to_string(::getpid())});
    (void)files::makeDirs(profileDir, 0700);
    std::optional<BrowserProcess> browser;
    OnExit removeProfile([&] {
        // A killed browser's last writes must not bring the folder back.
        if (browser) browser->waitUntilEnded(kBrowserEndWait);
        (void)files::removeAll(profileDir);
    });

    // Not detached: the window belongs to this run and goes with it.
    const auto pid = process::start(process::Command{browserExe.path, browserArguments(uiURL, profileDir)});
    if (!pid) return false;
    browser.emplace(*pid);

    try {
        std::thread([state, pid = *pid, reaped = browser->reaped()] {
            (void)process::wait(pid);
            reaped->store(true);
            std::this_thread::sleep_for(state->timings.watcherDelay);
            state->finishSession();
        }).detach();
    } catch (const std::system_error&) {
        browser->kill();
        (void)process::wait(*pid);
        browser->reaped()->store(true);
        return false;
    }

    return supervise(*state, *browser);
}

}  // namespace corvane::installer::web
