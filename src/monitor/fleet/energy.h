// What a device draws and how efficiently it hashes: the power the firmware
// reports, else the nominal power the user set on the device; joules per
// terahash where both the power and the hashrate are known. One place for
// the API, the history and /metrics.
#pragma once

#include <optional>
#include <string_view>

#include "monitor/fleet/device_list.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::fleet {

enum class PowerSource { firmware, nominal };
// "firmware", "nominal".
std::string_view powerSourceName(PowerSource source);

struct DevicePower {
    double watts = 0;
    PowerSource source = PowerSource::firmware;
};

// The firmware's positive reading in `readings` (may be null), else the
// device's nominal power; none when neither is known.
std::optional<DevicePower> powerOf(const Device& device, const miners::Snapshot* readings);

// The hashrate the device should make: what the firmware states, else what
// the user set; none when neither is positive.
std::optional<double> expectedHashrateOf(const Device& device, const miners::Snapshot* readings);

// W / (TH/s); none unless both are known, finite and positive.
std::optional<double> joulesPerTerahash(const std::optional<double>& watts, const std::optional<double>& hashesPerSecond);

}  // namespace corvane::monitor::fleet
