// One normalised reading of a miner, whatever its firmware: base units
// (hashes per second, degrees Celsius, RPM, watts, seconds), and an unknown
// reading kept apart from zero (an empty optional, null in JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::monitor::miners {

struct Board {
    int index = 0;  // as the firmware numbers it
    std::optional<double> hashrate;          // H/s
    std::optional<double> temperatureChip;   // hottest chip, °C
    std::optional<double> temperatureBoard;  // hottest board sensor, °C
    std::optional<int> chips;                // chips found on the board
    bool operator==(const Board&) const = default;
};

struct Pool {
    std::string url;
    std::string user;
    bool alive = false;
    bool active = false;  // the pool the miner hashes for now
    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
    bool operator==(const Pool&) const = default;
};

struct Snapshot {
    std::string make = "Other";           // "Antminer", "Whatsminer", "Avalon", "Other"
    std::optional<std::string> firmware;  // e.g. "bmminer 1.0.0", "Braiins OS+ 22.08"
    std::optional<std::string> model;     // e.g. "Antminer S17 Pro"
    std::optional<double> hashrate;          // freshest figure (5 s or 1 min), H/s
    std::optional<double> hashrateAverage;   // average since start, H/s
    std::optional<double> hashrateExpected;  // what the firmware states, H/s
    std::optional<double> temperatureChip;   // hottest over all boards, °C
    std::optional<double> temperatureBoard;  // hottest over all boards, °C
    std::vector<double> fans;                // RPM of the fans present
    std::optional<int> fansFitted;           // fans the firmware says are fitted
    std::vector<Board> boards;
    std::vector<Pool> pools;
    std::optional<std::int64_t> accepted;
    std::optional<std::int64_t> rejected;
    std::optional<std::int64_t> hardwareErrors;
    std::optional<double> uptimeSeconds;
    std::optional<double> powerWatts;
    // Member by member: the fleet tells a poll that read the same values.
    bool operator==(const Snapshot&) const = default;
};

// Every reading of `snapshot` outside its plausible range
// (readings::plausibleRanges()) made unknown; fans with an implausible speed
// are left out. parseSnapshot applies it to what every family's parser gives.
void keepPlausible(Snapshot& snapshot);

// The snapshot's members as the agent's JSON API names them ("make",
// "firmware", "model", "hashrate", ..., "boards", "pools", "powerWatts");
// unknown readings are null. `fansFitted` is not part of the API.
boost::json::object toJson(const Snapshot& snapshot);

}  // namespace corvane::monitor::miners
