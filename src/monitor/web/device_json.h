// One device as the agent's API shows it: in the list of GET /api/devices
// and alone for GET, POST and PUT of one device. Beside its readings (whose
// "powerWatts" is the firmware's): "nominal": {"powerWatts",
// "expectedHashrate"} as the user set them (null when not), "power" and
// "powerSource" ("firmware" or "nominal"; fleet/energy.h), and
// "joulesPerTerahash" of the last readings.
#pragma once

#include <boost/json/object.hpp>

#include "monitor/fleet/fleet.h"

namespace corvane::monitor::web {

boost::json::object deviceJson(const fleet::DeviceState& device);

}  // namespace corvane::monitor::web
