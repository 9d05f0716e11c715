// The history file's tables and their version.
//
// Minute rows first go to device_recent, ordered by time, so that writing a
// minute appends to a few pages. Each minute the rows of one fifteenth of the
// devices (a "slot": device id modulo 15) that belong to earlier quarter
// hours move to device_minute, and their 15-minute rows are made, both ordered
// by device: a device's history then lies in a few pages for the queries,
// while a minute's transaction touches the pages of a fifteenth of the
// devices only.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "monitor/history/sqlite_db.h"

namespace corvane::monitor::history {

inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr std::int64_t kApplicationId = 0x43564D48;  // "CVMH"
inline constexpr std::int64_t kSlots = 15;

// Checks that the file is ours (or new), then switches it to WAL and creates
// the tables of a new file. Leaves a file that is not ours, or of a newer
// version, exactly as it was, and fails saying so.
Error prepareSchema(sql::Connection& db);

}  // namespace corvane::monitor::history
