// A local program that wants the dashboard silent: many connections that
// send a request's head and then trickle (or never send) its body, reopened
// as soon as the server lets go of them, and clients that ask for a large
// answer and stop reading it. Everyone else must still be answered promptly,
// and the server must not hold a copy of the large answer per stalled client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_server.h"
#include "loopback_client.h"
#include "server_fixture.h"
#include "time_limits.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using http::Request;
using http::RequestHead;
using http::Response;
using http::ServerOptions;
using Clock = std::chrono::steady_clock;

// Resident memory of this process (server and clients alike), in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The attacking side, on a thread of its own: `slots` connections, each
// sending `opening` and then nothing, opened again whenever the server
// answers or closes. Bounded by the flag it is stopped with and by a
// number of reopenings.
class Siege {
public:
    struct Slot {
        std::string opening;
        bool narrow = false;  // a reader that takes nothing of its answer
    };

    Siege(std::uint16_t port, std::vector<Slot> slots)
        : port_(port), slots_(std::move(slots)), fds_(slots_.size(), -1) {
        for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
        thread_ = std::thread([this] { run(); });
    }
    ~Siege() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t reopened() const { return reopened_; }

private:
    static constexpr std::size_t kMaxReopenings = 200000;

    void open(std::size_t i) {
        const int fd = slots_[i].narrow ? connectNarrow(port_) : connectLoopback(port_);
        if (fd >= 0 && !sendAll(fd, slots_[i].opening)) {
            ::close(fd);
            fds_[i] = -1;
            return;
        }
        fds_[i] = fd;
    }

    void run() {
        std::vector<pollfd> polled(fds_.size());
        while (!stop_ && reopened_ < kMaxReopenings) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                // A narrow reader never reads, so only the end of its connection wakes it.
                polled[i] = {fds_[i], static_cast<short>(slots_[i].narrow ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
            }
            if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) return;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0 && polled[i].revents == 0) continue;
                // An answer (403, 408) or the end: the attacker comes straight back.
                if (fds_[i] >= 0) ::close(fds_[i]);
                fds_[i] = -1;
                ++reopened_;
                open(i);
            }
        }
    }

    std::uint16_t port_;
    std::vector<Slot> slots_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

TEST_F(ServerTest, SlowBodiesAndStalledReadersDoNotSilenceTheServer) {
    constexpr std::size_t kSlowBodies = 64;
    constexpr std::size_t kStalledReaders = 16;
    // Far more than the socket buffers of a stalled reader hold.
    const auto big = std::make_shared<const std::string>(std::size_t{6} << 20, 'd');
    const std::string goodHost = "127.0.0.1";
    struct Case {
        const char* name;
        std::string hostOfBodies;  // the slow bodies' Host
    };
    const Case cases[] = {
        {"bodies with a foreign Host: refused on their heads", "evil.example"},
        {"bodies with the right Host: they give way when the server is full", goodHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent's settings, at a smaller scale.
        ServerOptions options{.readHeaderTimeout = 10s,
                              .readBodyTimeout = 10s,
                              .requestTimeout = 10s,
                              .idleTimeout = 30s,
                              .writeTimeout = 30s,
                              .writeStallTimeout = 5s,
                              .headerLimit = 16 << 10,
                              .bodyLimit = 64 << 10,
                              .maxConnections = 48};
        options.headCheck = [goodHost](const RequestHead& head) -> std::optional<Response> {
            if (head.header("Host").starts_with(goodHost)) return std::nullopt;
            Response res;
            http::plainError(res, 403, "not here");
            return res;
        };
        serve(
            [big](const Request& req, Response& res) {
                if (req.path == "/big") {
                    res.sharedBody = big;
                } else {
                    res = hello(req);
                }
            },
            options);
        const std::string host = c.hostOfBodies + ":" + std::to_string(port());
        std::vector<Siege::Slot> slots;
        for (std::size_t i = 0; i < kSlowBodies; ++i) {
            slots.push_back({"PUT /api/settings HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{"});
        }
        for (std::size_t i = 0; i < kStalledReaders; ++i) {
            slots.push_back({"GET /big HTTP/1.1\r\nHost: " + goodHost + "\r\n\r\n", true});
        }
        const std::size_t before = residentBytes();
        std::size_t peak = before;
        std::vector<std::chrono::milliseconds> probes;
        {
            Siege siege(port(), slots);
            std::this_thread::sleep_for(300ms);  // let them fill the server
            for (int i = 0; i < 12; ++i) {
                const auto start = Clock::now();
                const HttpReply reply = request(port(), "GET", "/");
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                probes.push_back(took);
                EXPECT_EQ(reply.status, 200) << "probe " << i << " after " << took.count() << " ms";
                EXPECT_LT(took, 1s) << "probe " << i;
                peak = std::max(peak, residentBytes());
                std::this_thread::sleep_for(200ms);
            }
            EXPECT_GT(siege.reopened(), 0u) << "the siege went on while the probes ran";
        }
        // Sixteen copies of the answer would be 96 MiB.
        if (kMemoryFiguresMeaningful) {
            EXPECT_LT(peak - std::min(peak, before), std::size_t{40} << 20);
        }
        server.reset();
    }
}

}  // namespace
}  // namespace corvane::testing
