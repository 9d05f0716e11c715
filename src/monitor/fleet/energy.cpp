/*
 * Takes the firmware's figure first and the user's second, then divides power by hashrate. A
 * figure that is missing, zero, negative, NaN or infinite counts as unknown, so the next source is
 * tried or nothing is returned.
 */
#include "monitor/fleet/energy.h"

#include <cmath>

namespace corvane::monitor::fleet {
namespace {

bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

}  // namespace

std::string_view powerSourceName(PowerSource source) {
    return source == PowerSource::nominal ? "nominal" : "firmware";
}

std::optional<DevicePower> powerOf(const Device& device, const miners::Snapshot* readings) {
    if (readings != nullptr && positive(readings->powerWatts)) return DevicePower{*readings->powerWatts, PowerSource::firmware};
    if (positive(device.powerWatts)) return DevicePower{*device.powerWatts, PowerSource::nominal};
    return std::nullopt;
}

std::optional<double> expectedHashrateOf(const Device& device, const miners::Snapshot* readings) {
    if (readings != nullptr && positive(readings->hashrateExpected)) return readings->hashrateExpected;
    if (positive(device.expectedHashrate)) return device.expectedHashrate;
    return std::nullopt;
}

std::optional<double> joulesPerTerahash(const std::optional<double>& watts, const std::optional<double>& hashesPerSecond) {
    if (!positive(watts) || !positive(hashesPerSecond)) return std::nullopt;
    // H/s become TH/s first: 3500 W at 200e12 H/s gives 3500 / 200 = 17.5 J/TH. The check above
    // has already turned away a zero hashrate.
    return *watts / (*hashesPerSecond / 1e12);
}

}  // namespace corvane::monitor::fleet
