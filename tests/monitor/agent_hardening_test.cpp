// The real agent against another local process that wants the dashboard
// silent or the user's files changed: slow request bodies and stalled
// readers, links planted in the configuration folder, a loose umask or
// loosened modes, and names, groups and lists beyond their limits.
// Listed devices live at 127.0.200.0/16 and 127.1.0.0/16, where nothing
// listens; every connection is to loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_api.h"
#include "agent_process.h"
#include "agent_state.h"
#include "eventually.h"
#include "loopback_http.h"
#include "proc_info.h"
#include "run_program.h"
#include "test_env.h"
#include "time_limits.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 8844;

// A device at the n-th address of 127.<net>.0.0/16.
json deviceAt(int net, std::size_t n) {
    return {{"host", "127." + std::to_string(net) + "." + std::to_string(n / 256) + "." + std::to_string(n % 256)},
            {"port", 4028}};
}

// One request as the dashboard sends it, within the limit scaled for this build.
HttpReply call(std::string_view method, std::string_view target, const std::string& body = "",
               std::chrono::milliseconds limit = 5s) {
    return agentRequest(method, target, body, scaledLimit(limit));
}

json jsonOf(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

int connectLoopback(int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class AgentHardening : public IsolatedHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(agentPortFree()); }
    void TearDown() override { stopAgent(); }

    std::string folder() const { return corvaneConfigDir(home()); }
    std::string statePath() const { return stateFilePath(home()); }
    std::string historyPath() const { return folder() + "/history.sqlite3"; }
    std::string logPath() const { return tmp() + "/agent.log"; }

    // Devices 0..count-1 of 127.<net>.0.0/16, polled once an hour; with
    // `longLabels`, each with the longest name and group allowed, in
    // four-byte characters.
    void writeList(std::size_t count, int net, bool longLabels = false) {
        json state = {{"settings", {{"pollSeconds", 3600}}}, {"devices", json::array()}};
        std::string name, group;
        for (int i = 0; longLabels && i < 64; ++i) name += "\xF0\x9F\x94\xA5";
        for (int i = 0; longLabels && i < 48; ++i) group += "\xF0\x9F\x8C\xB2";
        for (std::size_t i = 0; i < count; ++i) {
            json device = deviceAt(net, i);
            if (longLabels) device.update({{"name", name}, {"group", group}});
            state["devices"].push_back(std::move(device));
        }
        writeStateFile(home(), state.dump());
    }

    void startAgent(std::chrono::milliseconds serving = 10s) {
        agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--no-browser"},
                                                isolatedEnv(home(), tmp(), bin()), logPath());
        ASSERT_TRUE(agent_->waitUntilServing(scaledLimit(serving)));
    }
    void stopAgent() {
        if (agent_) {
            EXPECT_EQ(agent_->stop(SIGTERM, scaledLimit(10s)).code, 0);
        }
        agent_.reset();
    }

    std::unique_ptr<AgentProcess> agent_;
};

// Connections that send a change's head with a large announced body from
// another site, then one byte of it, and start over whenever the server
// answers or closes: what kept every dashboard request waiting when the
// guard looked only at whole requests.
class SlowBodies {
public:
    explicit SlowBodies(std::size_t count) : fds_(count, -1) {
        worker_ = std::thread([this] {
            const std::string head =
                "PUT /api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                "Content-Length: 60000\r\n\r\n{";
            // At most this many connections in all, however fast the server refuses.
            constexpr std::size_t kMaxOpened = 200000;
            while (!stop_ && opened_ < kMaxOpened) {
                for (int& fd : fds_) {
                    if (fd < 0) {
                        fd = connectLoopback();
                        if (fd < 0) continue;
                        ++opened_;
                        pollfd p{fd, POLLOUT, 0};
                        ::poll(&p, 1, 100);
                        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                        continue;
                    }
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 0) != 0) {  // an answer or the end: start over
                        ::close(fd);
                        fd = -1;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~SlowBodies() {
        stop_ = true;
        worker_.join();
        for (const int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t opened() const { return opened_; }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread worker_;
};

// Connections that ask for the device list with a small receive buffer and
// never read a byte of it.
class StalledReaders {
public:
    explicit StalledReaders(std::size_t count) {
        const std::string request = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:8844\r\n\r\n";
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = connectLoopback(4096);
            if (fd < 0) continue;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
    }
    ~StalledReaders() {
        for (const int fd : fds_) ::close(fd);
    }
    std::size_t count() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

TEST_F(AgentHardening, SlowBodiesAndStalledReadersNeitherSilenceTheDashboardNorGrowItsMemory) {
    // Over 4 MiB of answer: more than the kernel's send buffer of a loopback
    // connection takes off the agent's hands.
    writeList(5000, 200, true);
    startAgent(30s);
    const HttpReply list = call("GET", "/api/devices");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(jsonOf(list)["devices"].size(), 5000u);
    const long before = memoryKiB(agent_->pid(), "VmRSS").value_or(0);
    ASSERT_GT(before, 0);

    // The readers first, while every place is free: each has its answer of
    // megabytes under way.
    StalledReaders stalled(40);
    ASSERT_EQ(stalled.count(), 40u);
    long peak = before;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, memoryKiB(agent_->pid(), "VmRSS").value_or(0));
    }
    SlowBodies slow(256);
    std::this_thread::sleep_for(500ms);

    std::chrono::milliseconds slowest{0};
    int answered = 0;
    constexpr int kProbes = 15;
    for (int i = 0; i < kProbes; ++i) {
        const auto started = Clock::now();
        const HttpReply page = request(kPort, "GET", "/");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        slowest = std::max(slowest, took);
        if (page.status == 200) ++answered;
        peak = std::max(peak, memoryKiB(agent_->pid(), "VmRSS").value_or(0));
        std::this_thread::sleep_for(300ms);
    }
    std::printf("[ measured ] %d of %d probes answered, slowest %lld ms; %zu slow-body connections opened; "
                "list %zu bytes; RSS %ld -> peak %ld KiB\n",
                answered, kProbes, static_cast<long long>(slowest.count()), slow.opened(), list.body.size(), before,
                peak);
    EXPECT_EQ(answered, kProbes);
    EXPECT_LT(slowest, scaledLimit(1000ms));
    // Refused on their head and closed at once, they came back many times
    // over; a server that waits for their bodies holds each for seconds.
    EXPECT_GT(slow.opened(), 20 * 256u);
    if (kMemoryFiguresMeaningful) {
        EXPECT_LT(peak - before, 50 * 1024);
    }
}

TEST_F(AgentHardening, PlantedLinksAreNeverWrittenThroughAndAreReported) {
    struct Case {
        const char* name;
        const char* link;     // in the configuration folder
        bool listSaved;       // an added device still reaches state.json
        const char* devicesMember;  // of GET /api/devices that names the link; nullptr: none
    };
    const Case cases[] = {
        {"leftover state.json.new", "state.json.new", true, nullptr},
        {"state.json", "state.json", false, "stateError"},
        {"history.sqlite3", "history.sqlite3", true, "historyError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = tmp() + "/victim-" + c.link;
        // An empty file is what SQLite would take for a new database and fill.
        const std::string bytes = std::string_view(c.link) == "history.sqlite3"
                                      ? std::string()
                                      : std::string("someone else's file: ") + c.link + "\n";
        writeFile(victim, bytes, 0644);
        writeList(1, 200);
        if (std::string(c.link) == "state.json") ::unlink(statePath().c_str());
        const std::string link = folder() + "/" + c.link;
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

        startAgent();
        const HttpReply added = call("POST", "/api/devices", R"({"host":"127.0.200.77","name":"novo"})");
        const json devices = jsonOf(call("GET", "/api/devices"));
        stopAgent();  // history flushed, state written: all the agent would do

        EXPECT_TRUE(readFile(victim) == bytes) << "the link's target was written through";
        EXPECT_FALSE(exists(victim + "-wal"));
        EXPECT_FALSE(exists(victim + "-shm"));
        if (c.listSaved) {
            EXPECT_EQ(added.status, 201) << added.body;
            EXPECT_NE(readFile(statePath()).find("127.0.200.77"), std::string::npos);
        } else {
            EXPECT_GE(added.status, 400) << added.body;
            EXPECT_EQ(linkTarget(link), victim) << "the link is left alone";
        }
        if (c.devicesMember != nullptr) {
            ASSERT_TRUE(devices[c.devicesMember].is_string()) << devices.dump().substr(0, 300);
            EXPECT_NE(devices[c.devicesMember].get<std::string>().find("link simbólico"), std::string::npos)
                << devices[c.devicesMember];
            EXPECT_EQ(linkTarget(link), victim) << "the link is left alone";
        }
        ::unlink(link.c_str());
        ::unlink(statePath().c_str());
        ::unlink(historyPath().c_str());
    }
}

TEST_F(AgentHardening, UnderUmaskZeroTheFolderAndFilesAreTheUsersAloneAndLoosenedOnesAreTightened) {
    const mode_t old = ::umask(0);
    startAgent();  // the child inherits the umask
    ::umask(old);
    ASSERT_EQ(call("POST", "/api/devices", R"({"host":"127.0.200.9"})").status, 201);
    // The history database is open in WAL mode while the agent runs.
    struct Expected {
        std::string path;
        mode_t mode;
    };
    const std::vector<Expected> expected = {{folder(), 0700},
                                            {statePath(), 0600},
                                            {historyPath(), 0600},
                                            {historyPath() + "-wal", 0600},
                                            {historyPath() + "-shm", 0600}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(exists(e.path));
        EXPECT_EQ(fileMode(e.path), e.mode);
    }
    stopAgent();

    // Someone opens them up between two runs.
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(statePath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(historyPath().c_str(), 0644), 0);
    ::unlink(logPath().c_str());
    startAgent();
    EXPECT_EQ(fileMode(folder()), 0700u);
    EXPECT_EQ(fileMode(statePath()), 0600u);
    EXPECT_EQ(fileMode(historyPath()), 0600u);
    const std::string log = readFile(logPath());
    for (const std::string& path : {folder(), statePath(), historyPath()}) {
        EXPECT_NE(log.find("permissões de " + path + " estavam abertas"), std::string::npos) << path << "\n" << log;
    }
}

TEST_F(AgentHardening, NamesGroupsAndTheListAreBounded) {
    const auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* what;
        json body;  // of POST /api/devices; its "name"/"group" also go to PUT
        int status;
        const char* error;  // part of the 400's text
    };
    // "é" is two bytes: the limits count characters.
    const Case cases[] = {
        {"name of 64 characters", {{"name", repeat("é", 64)}}, 201, nullptr},
        {"name of 65 characters", {{"name", repeat("a", 65)}}, 400, "no máximo 64 caracteres"},
        {"group of 48 characters", {{"group", repeat("ç", 48)}}, 201, nullptr},
        {"group of 49 characters", {{"group", repeat("b", 49)}}, 400, "no máximo 48 caracteres"},
        {"control character in a name", {{"name", "linha\nnova"}}, 400, "caracteres de controle"},
        {"NUL in a name", {{"name", std::string("a\0b", 3)}}, 400, "caracteres de controle"},
        {"C1 control in a group", {{"group", "a\u0085b"}}, 400, "caracteres de controle"},
    };
    writeList(0, 200);
    startAgent();
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json body = c.body;
        body["host"] = "127.0.201." + std::to_string(n++);
        const HttpReply added = call("POST", "/api/devices", body.dump());
        EXPECT_EQ(added.status, c.status) << added.body;
        // The same text as an edit of a listed device.
        body.erase("host");
        const HttpReply edited = call("PUT", "/api/devices/127.0.201.1:4028", body.dump());
        EXPECT_EQ(edited.status, c.status == 201 ? 200 : 400) << edited.body;
        for (const HttpReply* reply : {&added, &edited}) {
            if (c.error == nullptr) continue;
            const json error = jsonOf(*reply)["error"];
            ASSERT_TRUE(error.is_string()) << reply->body;
            EXPECT_NE(error.get<std::string>().find(c.error), std::string::npos) << error;
        }
    }
    stopAgent();

    // A full list: 65,536 devices, then one more.
    writeList(65536, 1);
    startAgent(60s);
    // A change to a list of 65,536 devices rewrites megabytes of state.json,
    // while the agent makes its first attempt at every one of them.
    const HttpReply over = call("POST", "/api/devices", R"({"host":"127.0.202.1"})", 20s);
    EXPECT_EQ(over.status, 400) << over.body;
    EXPECT_NE(jsonOf(over)["error"].get<std::string>().find("65536 equipamentos"), std::string::npos) << over.body;
    EXPECT_EQ(readFile(statePath()).find("127.0.202.1"), std::string::npos);
    // A full list can still be edited.
    EXPECT_EQ(call("PUT", "/api/devices/127.1.0.5:4028", R"({"name":"cheio"})", 20s).status, 200);
}

}  // namespace
}  // namespace corvane::testing
