// The miner simulator (corvane-minersim) driven from a test: started with a
// list of miners on loopback addresses, steered through its control socket,
// and always stopped and reaped when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace corvane::testing {

class TempDir;

struct SimMiner {
    SimMiner(std::string address, std::uint16_t port, std::string profile, std::string behaviour = "normal",
             std::string alternate = "")
        : address(std::move(address)), port(port), profile(std::move(profile)), behaviour(std::move(behaviour)),
          alternate(std::move(alternate)) {}

    std::string address;  // in 127.0.0.0/8, e.g. "127.0.5.1"
    std::uint16_t port = 4028;
    std::string profile;  // fixture name ("antminer-s9-bmminer") or absolute path
    std::string behaviour;  // "normal", "silent", "malformed:nan", ...
    std::string alternate;  // family-switch's other profile (name or path); "" for none

    std::string endpoint() const { return address + ":" + std::to_string(port); }
};

// Many miners on consecutive addresses, taking the profiles in turn.
struct SimFarm {
    std::string first;  // address of the first miner
    std::size_t count = 0;
    std::uint16_t port = 4028;
    std::vector<std::string> profiles;  // names or absolute paths
};

class MinerSim {
public:
    MinerSim();
    ~MinerSim();  // stops the simulator if it runs
    MinerSim(const MinerSim&) = delete;
    MinerSim& operator=(const MinerSim&) = delete;

    // Writes the configuration, starts the simulator and waits until it
    // reports every miner listening. Fails with the simulator's own error
    // text when it ends first, or after `timeout`.
    Error start(const std::vector<SimMiner>& miners, const SimFarm& farm = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends one control line; the text after "ok" (often empty), or the
    // simulator's error text.
    Expected<std::string> command(std::string_view line);
    Error behaviour(std::string_view endpoint, std::string_view behaviour);
    // Replaces one value of the reply to `minerCommand` (see the control
    // socket's "set"); `jsonValue` is JSON text: "95", "\"abc\"", "null".
    Error set(std::string_view endpoint, std::string_view minerCommand, std::string_view pointer,
              std::string_view jsonValue);
    Error stopMiner(std::string_view endpoint);   // connections refused from now on
    Error startMiner(std::string_view endpoint);  // listening (and normal) again
    // Connections the miner has accepted so far.
    Expected<std::uint64_t> count(std::string_view endpoint);

    // SIGTERM, then waits up to 5 s (SIGKILL after that) and reaps. Fails
    // unless the simulator ended with status 0. Nothing to do when not running.
    Error stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The control socket's path (valid from the first start on).
    std::string controlPath() const;
    // What the simulator wrote on standard error so far.
    std::string errorOutput() const;

    // tests/fixtures/miners/<name>.json of the source tree, or `nameOrPath`
    // itself when it is an absolute path.
    static std::string profilePath(std::string_view nameOrPath);

private:
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    int control_ = -1;
};

// The profile file's JSON (MinerSim::profilePath), its members in the
// file's order, as the simulator serialises its replies.
nlohmann::ordered_json profileJson(std::string_view nameOrPath);

// The names of the recorded profiles, tests/fixtures/miners/*.json of the
// source tree, in order.
std::vector<std::string> recordedProfiles();

}  // namespace corvane::testing
