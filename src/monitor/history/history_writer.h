// The history file's one writer: a connection of its own, its statements
// prepared once, and the devices' numbers. Each minute is one transaction
// that also moves one slot's rows of the hour before, rolls them up into
// 15-minute rows and removes one slot's expired rows (see schema.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "monitor/history/records.h"
#include "monitor/history/sqlite_db.h"

namespace corvane::monitor::history {

// The start (no `ended`) or the end of an alert.
struct AlertEvent {
    std::string device;
    std::string kind;
    std::int64_t since = 0;
    std::optional<std::int64_t> ended;
};

class Writer {
public:
    // Opens or creates the file and checks its tables (see prepareSchema).
    static Expected<std::unique_ptr<Writer>> open(const std::string& path, int busyTimeoutMs, int cacheKiB);

    // Writes the minute's rows and the farm's row in one transaction. Rows of
    // a minute already written are left as they were.
    Error writeMinute(const Minute& minute);
    // Writes alert starts and ends in one transaction; an end completes the
    // start with the same device, kind and time, or stands alone.
    Error writeAlerts(std::span<const AlertEvent> events);

private:
    Writer() = default;
    Error prepareStatements();
    // The device's number, registering the device when it is new; numbers
    // given in a transaction that fails are forgotten with it.
    Expected<std::int64_t> deviceId(const std::string& key);
    Error addRows(const Minute& minute, std::size_t table);
    // Moves one slot's rows of `hour` out of the recent table, unless they
    // have moved already.
    Error moveBlock(std::size_t table, std::int64_t hour, std::int64_t slot);
    // Empties the recent table for the hour `hour`, moving first what an
    // earlier hour left in it.
    Error emptyRecent(std::size_t table, std::int64_t hour);
    Error removeExpired(std::int64_t hour, std::int64_t slot, std::int64_t minuteTime);

    sql::Connection db_;
    std::unordered_map<std::string, std::int64_t> ids_;
    std::unordered_map<std::string, std::int64_t> uncommittedIds_;
    // Per recent table: [0] even hours, [1] odd hours.
    struct RecentStatements {
        sql::Statement add, span, rollUp, move, empty, removeBefore;
    };
    struct Statements {
        sql::Statement addDevice, findDevice;
        std::array<RecentStatements, 2> recent;
        sql::Statement isMoved, markMoved, forgetMoved;
        sql::Statement addFarmMinute, rollUpFarm;
        sql::Statement expireMinuteBlock, expireMinutes, expireQuarterBlock, expireQuarters;
        sql::Statement expireFarmMinutes, expireFarmQuarters, expireAlerts;
        sql::Statement alertStart, alertEnd;
    } st_;
};

}  // namespace corvane::monitor::history
