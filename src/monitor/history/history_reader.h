// The queries of the history file, on a read-only connection of their own so
// that in WAL mode they read the last committed state while a minute is being
// written, without waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "monitor/history/records.h"
#include "monitor/history/sqlite_db.h"

namespace corvane::monitor::history {

// What a query covers: 15-minute rows from `quartersFrom` up to (not
// including) `minutesFrom`, minute rows from there up to `to`.
struct Window {
    std::int64_t quartersFrom = 0;
    std::int64_t minutesFrom = 0;
    std::int64_t to = -1;
};

// The window of the last `hours` hours before `now`: minute rows where they
// are kept (the last 48 hours, from a quarter-hour boundary), 15-minute rows
// before. Hours below 1 give an empty window; more than 90 days' worth stop
// at 90 days, before which nothing is kept.
Window windowFor(std::int64_t hours, std::int64_t now);
// The same from the time `from` on (from its minute, or its quarter hour
// where minute rows are no longer kept).
Window windowSince(std::int64_t from, std::int64_t now);

class Reader {
public:
    // Opens an existing history file whose tables the writer checked.
    static Expected<std::unique_ptr<Reader>> open(const std::string& path, int busyTimeoutMs, int cacheKiB);

    // The device's points in time order; none for a device never recorded.
    Expected<std::vector<DevicePoint>> device(std::string_view key, const Window& window);
    // Of those, the ones online with a hashrate, reading that column alone.
    Expected<std::vector<HashratePoint>> hashrates(std::string_view key, const Window& window);
    Expected<std::vector<FarmPoint>> farm(const Window& window);
    // The farm's energy of the minutes from `from` up to (not including) `to`.
    Expected<Energy> energy(std::int64_t from, std::int64_t to);
    // Alerts that started or ended at `since` or later, newest start first.
    Expected<std::vector<AlertEntry>> alerts(std::size_t limit, std::int64_t since);
    // Every alert still in progress, however old.
    Expected<std::vector<AlertEntry>> openAlerts();

private:
    Reader() = default;
    // A device's rows by one set of statements of the same parameters.
    struct PointStatements {
        sql::Statement quarters, minutes;
        sql::Statement recent[2];  // recent_even, recent_odd
    };
    template <class Point, class Make>
    Expected<std::vector<Point>> points(std::string_view key, const Window& w, PointStatements& st, Make make);

    sql::Connection db_;
    struct Statements {
        sql::Statement findDevice;
        sql::Statement span[2];  // of recent_even, recent_odd
        PointStatements device, hashrates;
        sql::Statement farmQuarters, farmMinutes, energy;
        sql::Statement alerts, openAlerts;
    } st_;
};

}  // namespace corvane::monitor::history
