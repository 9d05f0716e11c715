// POST /api/devices/paste: adds a pasted list of miners at once, or none of
// them (fleet/pasted_list.h reads the list).
#pragma once

#include "common/http/router.h"
#include "monitor/fleet/fleet_control.h"

namespace corvane::monitor::web {

// At most this many bad lines are named in an answer; "invalidLines" counts
// them all.
inline constexpr std::size_t kMaxPasteProblemsShown = 100;

// Body {"text": "<one miner a line>"}. Every line is read first: when any is
// not valid, the answer is 400 with "lines": [{"line", "error"}] and
// nothing is added; likewise when the new devices would take the list past
// fleet::kMaxDevices. Otherwise the new ones are saved in one write and the
// answer (201, or 200 when every device was listed already) holds "added"
// (their ids, in the order pasted), "alreadyListed" ([{"line", "id"}], left
// as they are, names included) and "repeated" ([{"line", "firstLine"}], the
// copies left out).
void addPasteRoute(http::Router& router, fleet::FleetControl* control);

}  // namespace corvane::monitor::web
