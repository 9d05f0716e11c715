// Turning the configuration into miners: profiles loaded once per file and
// shared, addresses checked to stay on loopback.
#pragma once

#include <vector>

#include "miner.h"
#include "sim_config.h"

namespace corvane::minersim {

// True for 127.0.0.0/8.
bool isLoopback(std::uint32_t address);

// Fails on an unreadable profile, an unknown behaviour, an endpoint given
// twice, family-switch without an alternate, or (unless `allowAnyAddress`)
// an address outside 127.0.0.0/8.
Expected<std::vector<Miner>> buildMiners(const SimConfig& config, bool allowAnyAddress);

}  // namespace corvane::minersim
