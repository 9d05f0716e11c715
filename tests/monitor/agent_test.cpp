// The real agent binary on port 8844: run one test at a time (the CTest
// resource lock port8844 sees to that).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "fake_program.h"
#include "loopback_http.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Invocations = std::vector<std::vector<std::string>>;

constexpr std::uint16_t kPort = 8844;
// Compared whole with the argument xdg-open receives, so it has no trailing slash.
const std::string kURL = "http://127.0.0.1:8844";

// Tests launch the agent themselves, because each needs its own arguments or environment; the
// fixture supplies the isolated home and the check that the port is free.
class MonitorAgent : public IsolatedHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }
    std::vector<std::string> agentEnv() const { return isolatedEnv(home(), tmp(), bin()); }
    // For copies expected to end by themselves; the timeout bounds a copy that keeps running
    // instead.
    RunOptions runOptions(std::chrono::milliseconds timeout) const {
        RunOptions options;
        options.env = agentEnv();
        options.timeout = timeout;
        return options;
    }

    nlohmann::json status() {
        const auto reply = request(kPort, "GET", "/api/status");
        EXPECT_EQ(reply.status, 200);
        try {
            return nlohmann::json::parse(reply.body);
        } catch (const nlohmann::json::exception& e) {
            // Recording the failure here shows the parser's reason and the body; the caller then
            // gets a null value.
            ADD_FAILURE() << "status is not JSON: " << e.what() << "\n" << reply.body;
            return {};
        }
    }

};

TEST_F(MonitorAgent, ServesTheDashboardAndItsStatus) {
    AgentProcess agent({"--tray", "--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());

    const auto page = request(kPort, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Portuguese, and marked so that a browser in another language does not
    // offer to translate it.
    for (const char* text : {"lang=\"pt-BR\"", "translate=\"no\"", "<meta name=\"google\" content=\"notranslate\">",
                             "Corvane Monitor"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
    // The embedded page runs under a policy that allows only its own files.
    EXPECT_NE(page.header("content-security-policy").find("script-src 'self'"), std::string::npos);

    const auto json = status();
    EXPECT_EQ(json.value("app", ""), "corvane-monitor");
    EXPECT_EQ(json.value("version", ""), "1.0.9");
    EXPECT_TRUE(json.contains("uptimeSeconds") && json["uptimeSeconds"].is_number_integer());
    // Nothing has written a state file in this home, so the preference is unknown and not false.
    EXPECT_TRUE(json.contains("startWithSystem") && json["startWithSystem"].is_null());
    // The default is null, not 0, so a missing member fails the comparison. The two booleans
    // below, tray and startup, use the opposite of the expected value for the same reason.
    EXPECT_EQ(json.value("devices", nlohmann::json()), 0);
    EXPECT_EQ(json.value("online", nlohmann::json()), 0);
    EXPECT_EQ(json.value("trayIcon", nlohmann::json()), false);
    EXPECT_EQ(json.value("tray", false), true);
    EXPECT_EQ(json.value("startup", true), false);

    EXPECT_EQ(request(kPort, "GET", "/nada").status, 404);
    // A change without the dashboard's Origin is refused before any route.
    EXPECT_EQ(request(kPort, "POST", "/api/status").status, 403);

    // Found by name when the installer stops running copies.
    EXPECT_EQ(readFile("/proc/" + std::to_string(agent.pid()) + "/comm"), "corvane-monitor\n");
}

TEST_F(MonitorAgent, EndsWithStatusZeroOnStopSignals) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        AgentProcess agent({"--tray", "--startup", "--no-browser"}, agentEnv());
        ASSERT_TRUE(agent.waitUntilServing());
        // A connection left open must not hold the agent up.
        std::thread idle([] { exchange(kPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s); });
        // Lets the idle connection reach the agent before the signal does.
        std::this_thread::sleep_for(50ms);
        const auto ending = agent.stop(sig, 5s);
        // Joined before the next ASSERT, which may return from the test; destroying a thread that
        // is still joinable would end the whole test program.
        idle.join();
        ASSERT_TRUE(ending.ended);
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.code, 0);
        // Well under the 3 s for which the idle client may wait, so the agent cannot simply have
        // waited for it to leave.
        EXPECT_LT(ending.took, 1s);
        EXPECT_FALSE(canConnect(kPort));
    }
}

TEST_F(MonitorAgent, SecondCopyHandsOverToTheRunningOne) {
    writeFakeProgram(bin(), "xdg-open");
    AgentProcess first({"--tray", "--no-browser"}, agentEnv());
    ASSERT_TRUE(first.waitUntilServing());

    struct Case {
        std::vector<std::string> args;
        // The fake program's record grows through the loop, so the expected lists grow too: no
        // call, then one, then two.
        Invocations opened;  // xdg-open calls after this copy, in total
    };
    const Case cases[] = {
        {{"--tray", "--startup", "--no-browser"}, {}},
        {{"--tray"}, {{kURL}}},
        {{}, {{kURL}, {kURL}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The second copy has to end by itself with status 0 and print no error, having left the
        // work to the first.
        const auto second = runProgram(CORVANE_MONITOR, c.args, runOptions(10s));
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(waitForInvocations(bin(), "xdg-open", c.opened.size()), c.opened);
        // Only one program can listen on the port: the one answering is the first.
        EXPECT_TRUE(first.running());
        EXPECT_EQ(status().value("app", ""), "corvane-monitor");
    }
    EXPECT_EQ(first.stop(SIGTERM, 5s).code, 0);
}

TEST_F(MonitorAgent, OpensTheDashboardUnlessToldNotTo) {
    struct Case {
        std::vector<std::string> args;
        bool opens;
    };
    const Case cases[] = {
        {{}, true},
        {{"--tray"}, true},
        {{"--no-browser"}, false},
        {{"--tray", "--startup", "--no-browser"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A fresh folder for each case starts the record of calls from nothing; it hides the
        // fixture's bin() inside the loop.
        const TempDir bin;
        writeFakeProgram(bin.path(), "xdg-open");
        // A second opener is on offer, so that a call to it would be recorded; with xdg-open
        // present it must stay unused.
        writeFakeProgram(bin.path(), "gio");
        AgentProcess agent(c.args, isolatedEnv(home(), tmp(), bin.path()));
        ASSERT_TRUE(agent.waitUntilServing());
        if (c.opens) {
            EXPECT_EQ(waitForInvocations(bin.path(), "xdg-open", 1), Invocations{{kURL}});
        } else {
            // The opener starts before the first answer; give it time to
            // show up anyway.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(readInvocations(bin.path(), "xdg-open").empty());
        }
        EXPECT_TRUE(readInvocations(bin.path(), "gio").empty());
        EXPECT_EQ(agent.stop(SIGTERM, 5s).code, 0);
    }
}

TEST_F(MonitorAgent, ShowsTheStartupPreferenceFromTheStateFile) {
    AgentProcess agent({"--no-browser"}, agentEnv());
    ASSERT_TRUE(agent.waitUntilServing());
    const std::string folder = corvaneConfigDir(home());
    // The agent is already running when the folder and the file first appear, so nothing can
    // depend on what it found at its start.
    makeDirs(folder);
    struct Case {
        const char* content;  // nullptr: no file
        nlohmann::json expected;
    };
    // A broken file counts the same as a missing one: the preference is null and the status is
    // still served. The case without a file must stay last, since the check after the loop relies
    // on it.
    const Case cases[] = {
        {R"({"settings":{"startWithSystem":true,"startupConfigured":true}})", true},
        {R"({"settings":{"startWithSystem":false}})", false},
        {"{ not json", nullptr},
        {nullptr, nullptr},
    };
    // The same running agent sees every change: it reads the file per request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        if (c.content) {
            writeFile(folder + "/state.json", c.content, 0600);
        } else {
            ::unlink((folder + "/state.json").c_str());
        }
        EXPECT_EQ(status()["startWithSystem"], c.expected);
    }
    // Read, never written: the file removed last stays gone.
    EXPECT_FALSE(exists(folder + "/state.json"));
}

TEST_F(MonitorAgent, RunsWithAnEmptyEnvironment) {
    // Without variables such as HOME or PATH the agent must still start, serve and stop normally.
    AgentProcess agent({"--no-browser"}, {});
    ASSERT_TRUE(agent.waitUntilServing());
    const auto json = status();
    EXPECT_EQ(json.value("app", ""), "corvane-monitor");
    EXPECT_TRUE(json["startWithSystem"].is_null());
    const auto ending = agent.stop(SIGTERM, 5s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.code, 0);
}

// Holds 127.0.0.1:8844 the way some other program would.
class PortHolder {
public:
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the next holder bind the port while connections of the previous one linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Once listen() succeeds the kernel completes connections by itself, up to the backlog. A
        // holder that never calls accept() is therefore a program that takes connections and stays
        // silent.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
    }
    ~PortHolder() {
        // The shutdown wakes a thread blocked in accept(), which then fails and ends the loop. The
        // descriptor is closed only after the join, so the thread cannot call accept() on a reused
        // number.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // No thread exists if answerWith() was never called.
        if (server_.joinable()) server_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Answers every connection with `response` and closes it.
    void answerWith(std::string response) {
        // The response is copied into the thread, which outlives this call.
        server_ = std::thread([this, response] {
            while (!stop_) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                // The request is read before the answer goes out, because closing a socket with
                // unread data can reset the connection and lose the reply.
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

TEST_F(MonitorAgent, RefusesAPortHeldByAnotherProgram) {
    struct Case {
        const char* name;
        std::string response;  // empty: the program never answers
    };
    // Four ways of not being the agent: no answer, valid JSON with another app name, an error
    // status, and text that is not HTTP. The body {"app":"outro"} is 15 bytes, as its
    // Content-Length says.
    const Case cases[] = {
        {"silent", ""},
        {"another JSON service",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
         R"({"app":"outro"})"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n"},
    };
    writeFakeProgram(bin(), "xdg-open");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each round, which frees the port for the next holder.
        PortHolder holder;
        ASSERT_TRUE(holder.bound());
        if (!c.response.empty()) holder.answerWith(c.response);
        // --tray alone would open the dashboard if the holder were taken for a running agent, so
        // the absence of xdg-open calls below means something.
        const auto run = runProgram(CORVANE_MONITOR, {"--tray"}, runOptions(20s));
        EXPECT_EQ(run.exitCode, 1) << "signal " << run.signal << (run.timedOut ? ", timed out" : "");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "corvane-monitor: a porta 8844 de 127.0.0.1 já está em uso por outro programa; "
                  "feche esse programa e abra o Corvane Monitor novamente\n");
        EXPECT_TRUE(readInvocations(bin(), "xdg-open").empty());
    }
}

}  // namespace
}  // namespace corvane::testing
