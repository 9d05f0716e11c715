// One device as the agent's API shows it: in the list of GET /api/devices
// and alone for GET, POST and PUT of one device.
#pragma once

#include <boost/json/object.hpp>

#include "monitor/fleet/fleet.h"

namespace corvane::monitor::web {

boost::json::object deviceJson(const fleet::DeviceState& device);

}  // namespace corvane::monitor::web
