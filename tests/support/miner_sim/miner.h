// One simulated miner: where it listens, what it answers and how.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "behaviour.h"
#include "profile.h"

namespace corvane::minersim {

struct Miner {
    std::string endpoint;    // "127.0.5.1:4028", as control commands name it
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;
    std::shared_ptr<Profile> profile;    // shared between miners until one is changed
    std::shared_ptr<Profile> alternate;  // for family-switch; may be null
    bool ownsProfile = false;            // profile is this miner's private copy
    Behaviour behaviour;
    std::uint64_t exchanges = 0;  // connections accepted
    std::uint64_t answered = 0;   // replies begun, for family-switch's turns
    int listener = -1;            // -1 while refusing
};

}  // namespace corvane::minersim
