// GET /api/energy: what the farm draws now and what it cost today.
//
//   {"powerWatts": <W of the devices online, by their readings or nominal
//    power; null when none of them tells>, "devicesOnline", "devicesWithPower",
//    "joulesPerTerahash": <farm: the power of the online devices with both
//    figures over their hashrate; null without one>,
//    "tariff": <R$ per kWh>, "dayStart": <local midnight, RFC 3339 UTC>,
//    "kwhToday", "costToday": <R$>, "costPerDay": <R$ a day at the power now>,
//    "historyError": <why today's energy is not known, or null>}
//
// Today's energy is the sum of the farm's minutes written to the history
// since local midnight, so that a restart of the agent loses nothing, plus
// the power now over the time since the last written minute (at most
// kUnwrittenSeconds: a minute is written shortly after it ends). Without a
// history, "kwhToday" and "costToday" are null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "monitor/fleet/fleet.h"
#include "monitor/history/records.h"

namespace corvane::monitor::web {

inline constexpr std::int64_t kUnwrittenSeconds = 120;

// The start of the local day holding `now` (Unix seconds), by the TZ
// environment variable or /etc/localtime.
std::int64_t localDayStart(std::int64_t now);

struct EnergyInputs {
    std::vector<fleet::Fleet::Brief> devices;
    double tariff = 0;
    std::int64_t now = 0;
    std::int64_t dayStart = 0;
    // The minutes written since dayStart, or why they cannot be read.
    Expected<history::Energy> today = history::Energy{};
};

boost::json::object energyJson(const EnergyInputs& inputs);

}  // namespace corvane::monitor::web
