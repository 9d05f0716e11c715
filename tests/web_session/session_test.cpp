// The browser session with a fake browser on PATH; the test plays the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "eventually.h"
#include "fake_program.h"
#include "installer/web/session.h"
#include "loopback_client.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using installer::web::Clock;
using installer::web::SessionOptions;
using installer::web::SessionTimings;

// Signal 0 delivers nothing and only tests whether the process exists. An ended child still counts
// as alive until its parent reaps it, so tests poll for its end.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// An install that holds until the test lets it end; the worker thread may
// outlive the test, so it is shared.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // The gate stays open, so a second call does no harm and a pass() that comes later returns at
    // once. The flag changes under the lock, so a waiter cannot miss it between its check and its
    // sleep.
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    Error pass() {
        std::unique_lock lock(m);
        // Set before waiting, which lets a test know that the install has begun. The wait gives up
        // the lock while it sleeps, so wasEntered() and release() can take it.
        entered = true;
        cv.wait(lock, [this] { return open; });
        return {};
    }
    bool wasEntered() {
        std::lock_guard lock(m);
        return entered;
    }
};

// The page's address as the browser got it.
struct PageAddress {
    std::uint16_t port = 0;
    std::string target;  // "/?token=..."
    std::string token;
};

// Runs the session on its own thread against a fake browser, while the test acts as the page over
// HTTP. The usual order is fakeBrowser(), startSession(), waitForBrowser(), then loadPage() and
// command(), and last result(). Timings must be changed before startSession(), which copies them.
class SessionTest : public IsolatedHomeTest {
protected:
    SessionTest() {
        env().set("DISPLAY", ":0");
        timings.tick = 50ms;
        timings.noClient = 1000ms;
        timings.heartbeat = 600ms;
    }
    ~SessionTest() override {
        // The order matters: an install still held at the gate can keep the session running, and
        // so can a live browser, so both are let go before waiting. The future is no longer valid
        // once result() has taken its value, and then there is nothing to wait for.
        gate->release();
        if (const auto pid = browserPid(); pid && alive(*pid)) ::kill(*pid, SIGKILL);
        if (running.valid()) running.wait();
    }

    // A fake "chromium" that records its arguments and its process id, then
    // stays (as a window would) or ends at once.
    void fakeBrowser(bool stays) {
        // The shell writes its own process id and then replaces itself with sleep by exec, which
        // keeps that id. A signal sent to the recorded id therefore ends the fake window itself,
        // not a parent shell.
        writeFakeProgram(bin(), "chromium", 0,
                         stays ? "echo $$ > '" + bin() + "/chromium.pid'\nexec /bin/sleep 30" : "");
    }
    std::optional<pid_t> browserPid() const {
        const std::string file = bin() + "/chromium.pid";
        if (!std::filesystem::exists(file)) return std::nullopt;
        const std::string text = readFile(file);
        // The shell creates the file before echo writes to it, so an empty file means the id is
        // not there yet; stoi would throw on it.
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }
    std::vector<std::string> browserArgs() const {
        const auto calls = readInvocations(bin(), "chromium");
        return calls.empty() ? std::vector<std::string>{} : calls.front();
    }

    void startSession() {
        SessionOptions options;
        options.timings = timings;
        options.install = [gate = gate](const installer::ProgressReporter&) { return gate->pass(); };
        started = Clock::now();
        // launch::async gives the session its own thread; a deferred future would never report
        // ready to wait_for. The options are copied into the task because the local ends with this
        // function.
        running = std::async(std::launch::async, [options] { return installer::web::runWebViewInstaller(options); });
    }
    bool ended(std::chrono::milliseconds wait = 0ms) { return running.wait_for(wait) == std::future_status::ready; }
    // Waits for the session's result (at most 10 s).
    std::optional<bool> result() {
        // A timeout gives nullopt, which equals neither true nor false, so a hung session fails
        // the comparison. get() empties the future, so after a value neither this nor ended() may
        // be called until the next startSession().
        if (running.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return running.get();
    }

    // Waits until the browser was started, then reads the page's address
    // from its "--app=" argument.
    PageAddress waitForBrowser() {
        PageAddress page;
        // The id and the arguments are recorded separately, so both must be there. On a timeout or
        // an unexpected first argument the port stays 0, which callers can test for.
        if (!eventually([&] { return browserPid().has_value() && !browserArgs().empty(); })) return page;
        const std::string app = browserArgs().front();
        const std::string prefix = "--app=http://127.0.0.1:";
        if (!app.starts_with(prefix)) return page;
        const std::size_t slash = app.find('/', prefix.size());
        page.port = static_cast<std::uint16_t>(std::stoi(app.substr(prefix.size(), slash - prefix.size())));
        page.target = app.substr(slash);
        page.token = page.target.substr(page.target.find("token=") + 6);
        return page;
    }
    // What the page does on load: fetch itself with the token in the address.
    HttpReply loadPage(const PageAddress& page) { return request(page.port, "GET", page.target); }
    HttpReply command(const PageAddress& page, const std::string& method, const std::string& path,
                      const std::string& body = "{}") {
        return request(page.port, method, path, {"X-Corvane-Installer-Token: " + page.token}, body);
    }

    std::string defaultProfileDir() const {
        return home() + "/.cache/Corvane-Installer-UI-" + std::to_string(::getpid());
    }

    SessionTimings timings;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    Clock::time_point started;
    std::future<bool> running;
};

TEST_F(SessionTest, WithoutGraphicalSessionNothingHappens) {
    fakeBrowser(true);
    struct Case {
        const char* name;
        std::optional<std::string> display, wayland;
    };
    // White space counts as unset, and U+3000, the ideographic space, shows that this is not
    // limited to ASCII. A browser is on PATH in every case, so only the display variables can
    // explain the result.
    const Case cases[] = {
        {"both unset", std::nullopt, std::nullopt},
        {"DISPLAY blank", "  ", std::nullopt},
        {"WAYLAND_DISPLAY blank", std::nullopt, "\t\n"},
        {"both blank", " ", "\u3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.display ? env().set("DISPLAY", *c.display) : env().unset("DISPLAY");
        c.wayland ? env().set("WAYLAND_DISPLAY", *c.wayland) : env().unset("WAYLAND_DISPLAY");
        startSession();
        EXPECT_EQ(result(), false);
        EXPECT_TRUE(browserArgs().empty());
        EXPECT_FALSE(std::filesystem::exists(home() + "/.cache"));
    }
}

TEST_F(SessionTest, WithoutBrowserOnPathNothingHappens) {
    writeFakeProgram(bin(), "firefox");  // not one of ours
    startSession();
    EXPECT_TRUE(ended(2s)) << "no deadline is involved";
    EXPECT_EQ(result(), false);
    EXPECT_FALSE(std::filesystem::exists(home() + "/.cache"));
    EXPECT_TRUE(readInvocations(bin(), "firefox").empty());
}

TEST_F(SessionTest, BrowserThatEndsAtOnceGivesFalseAfterTheWatcherDelay) {
    fakeBrowser(false);
    timings.noClient = 5000ms;  // far away: the browser's end must decide
    startSession();
    const auto r = result();
    const auto took = Clock::now() - started;
    EXPECT_EQ(r, false);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(browserArgs().empty());
    EXPECT_FALSE(std::filesystem::exists(defaultProfileDir()));
}

TEST_F(SessionTest, PageNeverRequestedGivesFalseAndKillsTheBrowser) {
    fakeBrowser(true);
    startSession();
    ASSERT_NE(waitForBrowser().port, 0);
    const auto r = result();
    const auto took = Clock::now() - started;
    EXPECT_EQ(r, false);
    // The address is read but never requested, so the session must last the full 1000 ms and end
    // within one more second.
    EXPECT_GE(took, timings.noClient);
    EXPECT_LT(took, timings.noClient + 1s);
    EXPECT_TRUE(eventually([&] { return !alive(*browserPid()); }, 2s)) << "the browser is killed";
    EXPECT_FALSE(std::filesystem::exists(defaultProfileDir()));
}

TEST_F(SessionTest, BrowserGetsAppWindowArgumentsAndAPrivateProfileFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> xdgCache, tmpdir, homeDir;
        std::string profileBase;  // "" for the default
    };
    const std::string pid = std::to_string(::getpid());
    // An unset option leaves the fixture's environment alone, while "" makes the variable empty. A
    // relative cache path is passed over in favour of TMPDIR, and an empty TMPDIR in turn gives
    // /tmp.
    const Case cases[] = {
        {"cache under HOME", std::nullopt, std::nullopt, std::nullopt, home() + "/.cache"},
        {"absolute XDG_CACHE_HOME", root() / "xdg-cache", std::nullopt, std::nullopt, root() / "xdg-cache"},
        {"relative XDG_CACHE_HOME: TMPDIR", "rel/cache", std::nullopt, std::nullopt, tmp()},
        {"relative XDG_CACHE_HOME, no TMPDIR: /tmp", "rel/cache", "", std::nullopt, "/tmp"},
        {"no HOME: TMPDIR", std::nullopt, std::nullopt, "", tmp()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv scoped;
        if (c.xdgCache) scoped.set("XDG_CACHE_HOME", *c.xdgCache);
        if (c.tmpdir) scoped.set("TMPDIR", *c.tmpdir);
        if (c.homeDir) scoped.set("HOME", *c.homeDir);
        // Clears the previous case's process id and arguments; otherwise waitForBrowser() would
        // return at once with the old address and port.
        std::filesystem::remove_all(bin());
        makeDirs(bin());
        fakeBrowser(true);
        const std::string profileDir = c.profileBase + "/Corvane-Installer-UI-" + pid;

        startSession();
        const PageAddress page = waitForBrowser();
        ASSERT_NE(page.port, 0);
        std::vector<std::string> expected{
            "--app=http://127.0.0.1:" + std::to_string(page.port) + "/?token=" + page.token,
            "--window-size=700,660",
            "--user-data-dir=" + profileDir,
            "--no-first-run",
            "--no-default-browser-check",
        };
        if (::geteuid() == 0) expected.emplace_back("--no-sandbox");
        EXPECT_EQ(browserArgs(), expected);
        EXPECT_EQ(page.token.size(), 32u);
        EXPECT_TRUE(std::filesystem::is_directory(profileDir));
        EXPECT_EQ(fileMode(profileDir), 0700u);

        const HttpReply loaded = loadPage(page);
        // Prints a duration for information only; nothing is asserted on it. The name is wrapped
        // in std::string to compare the text and not the pointers.
        if (std::string(c.name) == "cache under HOME") {
            std::cout << "[ time to first page request: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                      << " ms ]\n";
        }
        EXPECT_EQ(loaded.status, 200);
        EXPECT_NE(loaded.body.find("</html>"), std::string::npos);
        EXPECT_EQ(command(page, "POST", "/api/close").status, 200);
        EXPECT_EQ(result(), true);
        EXPECT_FALSE(std::filesystem::exists(profileDir));
        EXPECT_TRUE(eventually([&] { return !alive(*browserPid()); }, 2s));
        EXPECT_FALSE(request(page.port, "GET", page.target).ok) << "the server is gone";
    }
}

TEST_F(SessionTest, FinishEndsTheSessionWithTrueShortlyAfterTheAnswer) {
    fakeBrowser(true);
    startSession();
    const PageAddress page = waitForBrowser();
    ASSERT_EQ(loadPage(page).status, 200);
    const auto asked = Clock::now();
    EXPECT_EQ(command(page, "POST", "/api/finish", "{\"launch\":false}").status, 200);
    const auto r = result();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r, true);
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(eventually([&] { return !alive(*browserPid()); }, 2s)) << "the browser is killed";
}

TEST_F(SessionTest, ClosingTheWindowDuringAnInstallEndsWithTrueWithoutWaitingForIt) {
    fakeBrowser(true);
    timings.noClient = 5000ms;
    startSession();
    const PageAddress page = waitForBrowser();
    ASSERT_EQ(loadPage(page).status, 200);
    ASSERT_EQ(command(page, "POST", "/api/start").status, 202);
    // The install must be running before the browser is ended, or the test would not show a close
    // in the middle of one.
    ASSERT_TRUE(eventually([&] { return gate->wasEntered(); }));

    const auto closed = Clock::now();
    ::kill(*browserPid(), SIGTERM);
    const auto r = result();
    const auto took = Clock::now() - closed;
    EXPECT_EQ(r, true);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(std::filesystem::exists(defaultProfileDir()));
}

TEST_F(SessionTest, SilentPageEndsTheSessionOnlyOnceNoInstallRuns) {
    fakeBrowser(true);
    startSession();
    const PageAddress page = waitForBrowser();
    ASSERT_EQ(loadPage(page).status, 200);
    ASSERT_EQ(command(page, "POST", "/api/start").status, 202);

    // Silent for well over the heartbeat limit while the install runs.
    EXPECT_FALSE(ended(3 * timings.heartbeat));
    // The wait before this is 3 * 600 ms = 1800 ms without a request, three times the limit, and
    // only the unfinished install keeps the session open.
    gate->release();
    const std::string done = R"("done":true)";
    // These polls also count as signs of life, so the silence that ends the session is measured
    // from the last of them.
    ASSERT_TRUE(eventually([&] { return command(page, "GET", "/api/status").body.find(done) != std::string::npos; }));
    const auto lastPoll = Clock::now();

    const auto r = result();
    const auto took = Clock::now() - lastPoll;
    EXPECT_EQ(r, true);
    EXPECT_GE(took, timings.heartbeat);
    EXPECT_LT(took, timings.heartbeat + 1s);
    EXPECT_TRUE(alive(*browserPid())) << "a hung page's window is left alone";
    EXPECT_FALSE(std::filesystem::exists(defaultProfileDir())) << "even while the browser still runs";
}

TEST_F(SessionTest, PageThatKeepsPollingKeepsTheSessionAlive) {
    fakeBrowser(true);
    startSession();
    const PageAddress page = waitForBrowser();
    ASSERT_EQ(loadPage(page).status, 200);
    const auto until = Clock::now() + 3 * timings.heartbeat;
    while (Clock::now() < until) {
        ASSERT_EQ(command(page, "GET", "/api/status").status, 200);
        // Doubles as the pause between polls: 100 ms stays well inside the 600 ms heartbeat. The
        // loop runs for 1800 ms, so only the polling can explain a session that is still open.
        ASSERT_FALSE(ended(100ms));
    }
    EXPECT_EQ(command(page, "POST", "/api/close").status, 200);
    EXPECT_EQ(result(), true);
}

}  // namespace
}  // namespace corvane::testing
