// The simulator's event loop: every miner's listener, their connections,
// the control socket and the termination signals on one epoll instance and
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control.h"
#include "miner.h"
#include "responses.h"

namespace corvane::minersim {

class Server final : public ControlTarget {
public:
    Server(std::vector<Miner> miners, std::string controlPath);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens every listener (those not refusing), the control socket and the
    // signal descriptor; fails on the first that cannot be opened.
    Error open();
    // Serves until SIGTERM, SIGINT or the quit command.
    Error run();

    Miner* findMiner(std::string_view endpoint) override;
    Error listen(Miner& miner) override;
    void unlisten(Miner& miner) override;
    void quit() override { running_ = false; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { reading, writing, waiting, draining };

    struct Connection {
        int fd = -1;
        std::uint64_t serial = 0;
        bool isControl = false;
        std::size_t miner = 0;
        Behaviour behaviour;
        State state = State::reading;
        std::string input;
        Output output;
        std::size_t piece = 0, repetition = 0, offset = 0;
    };

    void acceptMiner(std::size_t index);
    void acceptControl();
    void onConnection(std::uint64_t serial, std::uint32_t events);
    void readMiner(Connection& connection);
    void readControl(Connection& connection);
    void answer(Connection& connection);
    void pump(Connection& connection);
    void finish(Connection& connection);
    void watch(Connection& connection, std::uint32_t events);
    void drop(Connection& connection);
    void fireTimers();
    int msUntilNextTimer() const;

    std::vector<Miner> miners_;
    std::unordered_map<std::string, std::size_t> byEndpoint_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t nextSerial_ = 1;
    std::string controlPath_;
    int epoll_ = -1;
    int signals_ = -1;
    int control_ = -1;
    bool running_ = true;
    using Timer = std::pair<Clock::time_point, std::uint64_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

}  // namespace corvane::minersim
