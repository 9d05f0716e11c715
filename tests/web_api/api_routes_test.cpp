// The page's commands driven over loopback: start, finish, close, open-url.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "fake_program.h"
#include "installer/install.h"
#include "installer/layout.h"
#include "installer/site_urls.h"
#include "served_session.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using installer::web::Clock;
using installer::web::InstallFunction;

// An install sequence that counts its runs and holds each one until the test
// opens the gate. Shared with the worker threads, which may outlive a test.
class Gate {
public:
    // The gate stays open: every later pass() returns at once with this result, until another
    // open() replaces it.
    void open(Error result = {}) {
        std::lock_guard lock(m_);
        open_ = true;
        result_ = std::move(result);
        cv_.notify_all();
    }
    int runs() const {
        std::lock_guard lock(m_);
        return runs_;
    }
    // Counts the run, then waits for the gate.
    Error pass() {
        // The run is counted before the wait, so a test can see runs() rise while the worker is
        // still held. The predicate also covers a gate opened before the worker got here.
        std::unique_lock lock(m_);
        ++runs_;
        cv_.wait(lock, [this] { return open_; });
        return result_;
    }

private:
    // Guards the three values below; mutable so that runs() can lock it while const.
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int runs_ = 0;
    Error result_;
};

class ApiRoutesTest : public IsolatedHomeTest {
protected:
    // Releases workers still held in pass(), also when a test ended early on a failed ASSERT;
    // otherwise they would wait forever.
    ~ApiRoutesTest() override { gate->open(); }

    std::string statusBody(const ServedSession& s) { return s.get("/api/status").body; }

    // The fake agent as the installed monitor, logging to agentLog().
    void installFakeAgent() {
        // copy_file throws when the target already exists, so this can be called once per test.
        const std::string exe = installer::installedExecutable();
        std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
        std::filesystem::copy_file(CORVANE_FAKE_AGENT, exe);
        std::filesystem::permissions(exe, std::filesystem::perms(0755));
        env().set("CORVANE_FAKE_AGENT_LOG", agentLog());
    }
    std::string agentLog() const { return tmp() + "/agent.log"; }
    // The arguments in the first "args: " line of the log, or "" while there is none, which lets
    // tests poll it. For "args: --tray" and a newline, at is 0 and the newline is at 12, so 12 - 0
    // - 6 = 6 characters are taken: "--tray".
    std::string agentArgs() const {
        if (!std::filesystem::exists(agentLog())) return {};
        const std::string log = readFile(agentLog());
        const std::size_t at = log.find("args: ");
        if (at == std::string::npos) return {};
        return log.substr(at + 6, log.find('\n', at) - at - 6);
    }

    // Install functions capture a copy of this pointer, so a worker that outlives the fixture
    // still has a valid gate.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(ApiRoutesTest, QuickStartsRunOneWorkerAndALaterStartRunsAgain) {
    // Progress is reported before the gate blocks, which holds the status at 35 percent for the
    // checks below. The markup characters and quotes in the text show how the status JSON escapes
    // them.
    ServedSession s([gate = gate](const installer::ProgressReporter& report) {
        report(35, "Atualizando <o> & \"aplicativo\"");
        return gate->pass();
    });
    HttpReply first, second;
    // Two threads make the starts overlap. Both are answered 202, yet only one may reach the gate.
    std::thread a([&] { first = s.post("/api/start", "{}"); });
    std::thread b([&] { second = s.post("/api/start", "{}"); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(second.status, 202);
    EXPECT_EQ(first.body, "");
    // The answer can arrive before the worker has reached the gate, hence the polling.
    ASSERT_TRUE(eventually([&] { return gate->runs() == 1; }));
    ASSERT_TRUE(eventually([&] { return statusBody(s).find("\"percent\":35") != std::string::npos; }));
    EXPECT_EQ(statusBody(s),
              "{\"installing\":true,\"done\":false,\"percent\":35,"
              "\"detail\":\"Atualizando \\u003co\\u003e \\u0026 \\\"aplicativo\\\"\"}\n");

    // While it runs, a start only refreshes the heartbeat.
    s.ageHeartbeat();
    EXPECT_EQ(s.post("/api/start").status, 202);
    EXPECT_TRUE(s.heartbeatMoved());
    // Gives a wrongly started second worker time to be counted; without the pause the next check
    // could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate->runs(), 1);

    gate->open();
    ASSERT_TRUE(eventually([&] { return statusBody(s).find("\"done\":true") != std::string::npos; }));
    EXPECT_EQ(statusBody(s),
              "{\"installing\":false,\"done\":true,\"percent\":100,"
              "\"detail\":\"Atualizando \\u003co\\u003e \\u0026 \\\"aplicativo\\\"\"}\n");

    // After a success the whole sequence runs again, from the start value.
    EXPECT_EQ(s.post("/api/start").status, 202);
    EXPECT_TRUE(eventually([&] { return gate->runs() == 2; }));
}

TEST_F(ApiRoutesTest, StartAfterAFailedInstallResetsTheRecord) {
    // The installation folder's parent is a plain file, so install fails at
    // 20 percent, when it creates the folder.
    writeFile(home() + "/.local", "not a folder");
    // Atomic because worker threads count while the test thread reads.
    std::atomic<int> calls{0};
    ServedSession s([&calls, gate = gate](const installer::ProgressReporter& report) {
        // The first run goes straight to the real install and fails. The second is held before
        // install reports anything, so the freshly reset record can be read. The gate's result is
        // dropped, as it only sets the timing here.
        if (++calls > 1) (void)gate->pass();
        return installer::install(report);
    });

    ASSERT_EQ(s.post("/api/start").status, 202);
    ASSERT_TRUE(eventually([&] { return statusBody(s).find("\"installing\":false") != std::string::npos; }));
    const std::string failed = statusBody(s);
    // Only the start is compared, since the error text that follows contains a path from this
    // test's temporary home.
    EXPECT_TRUE(failed.starts_with("{\"installing\":false,\"done\":false,\"percent\":20,"
                                   "\"detail\":\"Preparando a pasta de instalação…\",\"error\":\""))
        << failed;
    EXPECT_NE(failed.find(".local"), std::string::npos) << failed;

    ASSERT_EQ(s.post("/api/start").status, 202);
    // Read once, without polling: the record has to be reset by the time the start is answered.
    EXPECT_EQ(statusBody(s),
              "{\"installing\":true,\"done\":false,\"percent\":0,\"detail\":\"Preparando a instalação…\"}\n");
    ASSERT_TRUE(eventually([&] { return gate->runs() == 1; }));
    gate->open();
    ASSERT_TRUE(eventually([&] { return statusBody(s).find("\"installing\":false") != std::string::npos; }));
    // The same cause must give the same whole status, with nothing added from the first failure.
    EXPECT_EQ(statusBody(s), failed);
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(ApiRoutesTest, FinishStartsTheMonitorThenEndsTheSessionLater) {
    installFakeAgent();
    struct Case {
        const char* body;
        const char* args;
    };
    // Only a JSON true under "launch", in any letter case, drops --no-browser; the string "true"
    // and the number 1 do not. Of two such members the last wins, and text after the first
    // complete value is ignored. A body cut short or holding a byte that is not valid UTF-8 counts
    // as no request to launch, but the monitor starts all the same.
    const Case cases[] = {
        {"", "--tray --no-browser"},
        {"{\"launch\":true}", "--tray"},
        {"{\"LAUNCH\": true}", "--tray"},
        {" {\"Launch\":true,\"other\":[1,2]}", "--tray"},
        {"{\"launch\":false}", "--tray --no-browser"},
        {"{\"launch\":\"true\"}", "--tray --no-browser"},
        {"{\"launch\":1}", "--tray --no-browser"},
        {"[true]", "--tray --no-browser"},
        {"{\"launch\":tru", "--tray --no-browser"},
        {"{\"launch\":true} and then anything", "--tray"},
        {"{\"launch\":false,\"LAUNCH\":true}", "--tray"},
        {"{\"launch\":true,\"name\":\"caf\xe9\"}", "--tray --no-browser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // agentArgs() reads the first line that matches, so a log left by the previous case would
        // answer for this one.
        std::filesystem::remove(agentLog());
        ServedSession s([gate = gate](const installer::ProgressReporter&) { return gate->pass(); });
        s.ageHeartbeat();
        // Taken before the request, so the lower bound of 100 ms below covers the request and the
        // delayed end together.
        const auto asked = Clock::now();
        const HttpReply reply = s.post("/api/finish", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        // A deadline of now makes this a check of the present state rather than a wait.
        EXPECT_FALSE(s.state().waitDone(Clock::now())) << "the session ends only after the answer";
        EXPECT_TRUE(s.state().waitDone(Clock::now() + 2s));
        EXPECT_GE(Clock::now() - asked, 100ms);
        EXPECT_FALSE(s.heartbeatMoved());
        // The agent is a separate process and may write its log after the reply has come.
        EXPECT_TRUE(eventually([&] { return !agentArgs().empty(); }));
        EXPECT_EQ(agentArgs(), c.args);
    }
}

TEST_F(ApiRoutesTest, CloseEndsTheSessionLaterAndStartsNothing) {
    installFakeAgent();
    ServedSession s([gate = gate](const installer::ProgressReporter&) { return gate->pass(); });
    s.ageHeartbeat();
    const auto asked = Clock::now();
    const HttpReply reply = s.post("/api/close", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(s.state().waitDone(Clock::now()));
    EXPECT_TRUE(s.state().waitDone(Clock::now() + 2s));
    EXPECT_GE(Clock::now() - asked, 100ms);
    EXPECT_FALSE(s.heartbeatMoved());
    EXPECT_FALSE(s.clientSeen());
    // An agent that must not start cannot be polled for, so it gets a fixed time to show up in the
    // log.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(agentLog()));
    EXPECT_EQ(gate->runs(), 0);
}

TEST_F(ApiRoutesTest, OpenURLOpensOnlyTheTwoLegalPagesWithTheFirstOpener) {
    // Both openers are available, so an unused gio shows that the first one was enough.
    writeFakeProgram(bin(), "xdg-open");
    writeFakeProgram(bin(), "gio");
    ServedSession s([gate = gate](const installer::ProgressReporter&) { return gate->pass(); });
    const std::string terms(installer::termsURL());
    const std::string privacy(installer::privacyURL());

    // Near misses of a legal address, such as an added slash or query, are refused like foreign
    // ones, as are a wrong type, a wrong member name, a bare string, an empty body and a broken
    // one. Each still gets 200 with no body, so only the opener's record tells refused from
    // opened.
    const std::string refused[] = {
        "{\"url\":\"https://example.com/\"}",
        "{\"url\":\"" + terms + "/\"}",
        "{\"url\":\"" + terms + "?a=1\"}",
        "{\"url\":\"file:///etc/passwd\"}",
        "{\"url\":5}",
        "{\"link\":\"" + terms + "\"}",
        "\"" + terms + "\"",
        "",
        "{\"url\":",
    };
    s.ageHeartbeat();
    for (const std::string& body : refused) {
        SCOPED_TRACE(body);
        const HttpReply reply = s.post("/api/open-url", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
    }
    // Blanks around the address are trimmed; the member name's case is free.
    EXPECT_EQ(s.post("/api/open-url", "{\"url\":\" \\t" + terms + "\\n\"}").status, 200);
    // Waiting for the first opener to be recorded before asking for the second page keeps the
    // record in the order expected below.
    ASSERT_TRUE(eventually([&] { return readInvocations(bin(), "xdg-open").size() == 1; }));
    EXPECT_EQ(s.post("/api/open-url", "{\"URL\":\"" + privacy + "\"}").status, 200);
    ASSERT_TRUE(eventually([&] { return readInvocations(bin(), "xdg-open").size() == 2; }));
    std::this_thread::sleep_for(200ms);  // room for a refused one that slipped through

    const std::vector<std::vector<std::string>> expected{{terms}, {privacy}};
    // Comparing the whole list also proves that no refused address was opened and that each call
    // had the address as its single argument.
    EXPECT_EQ(readInvocations(bin(), "xdg-open"), expected);
    EXPECT_TRUE(readInvocations(bin(), "gio").empty());
    EXPECT_FALSE(s.heartbeatMoved());
    EXPECT_FALSE(s.state().waitDone(Clock::now()));
}

}  // namespace
}  // namespace corvane::testing
