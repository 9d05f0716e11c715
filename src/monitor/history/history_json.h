// The history as the agent's JSON API answers it.
#pragma once

#include <span>
#include <string>

#include "monitor/history/records.h"

namespace corvane::monitor::history {

// {"points":[{"t":<unix seconds>,"hashrate":<H/s>,"temperatureChip":<°C>,
// "temperatureBoard":<°C>,"fanRpm":<RPM>,"online":<bool>},...]}, unknown
// readings as null.
std::string devicePointsJson(std::span<const DevicePoint> points);

// {"points":[{"t":...,"hashrate":<H/s>,"devices":<count>,"online":<count>},...]}
std::string farmPointsJson(std::span<const FarmPoint> points);

}  // namespace corvane::monitor::history
