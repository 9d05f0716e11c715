// The history file's tables and their version.
//
// Every write appends to the end of a table or removes a run of neighbouring
// rows, so that a minute's transaction touches few pages however many devices
// there are, while a device's rows still lie together for the queries:
// - recent_even and recent_odd take the minute rows of even and odd hours,
//   ordered by time, "slot" (device id modulo 60) and device;
// - in each minute of the hour, the rows of one slot from the hour before
//   move to device_minute and are rolled up into device_quarter, both ordered
//   by hour, slot, device and time, so that the moved block goes to the end;
//   `moved` records which slots of an hour have moved;
// - at its first minute, an hour empties the recent table of its parity (its
//   rows are two hours old and have moved) in one go;
// - expired rows go by the (hour, slot) block, one slot a minute.
// A device's minute rows of 48 hours are then 48 runs, its quarter rows of
// 30 days 720 runs.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "monitor/history/sqlite_db.h"

namespace corvane::monitor::history {

// 2: at most one alert in progress per device and kind (alerts_open).
// 3: the farm's power per minute (farm_minute.power), for its energy.
// 4: the phone notifications' delivery queue (notify_outbox).
inline constexpr std::int64_t kSchemaVersion = 4;
inline constexpr std::int64_t kApplicationId = 0x43564D48;  // "CVMH"
inline constexpr std::int64_t kSlots = 60;
inline constexpr std::int64_t kSlotPeriod = kSlots * 60;  // an hour: each slot moves once in it

// Checks that the file is ours (or new), then switches it to WAL and creates
// the tables of a new file, or brings an older file of ours up to this
// version. Leaves a file that is not ours, or of a newer
// version, exactly as it was, and fails saying so.
Error prepareSchema(sql::Connection& db);

}  // namespace corvane::monitor::history
