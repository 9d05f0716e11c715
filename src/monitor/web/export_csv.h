// The dashboard's data as CSV files for a spreadsheet (csv_text.h): the
// devices as they stand, a span of history, and the alert log. Each file
// has a header row in Portuguese; hashrates are in TH/s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "monitor/history/records.h"

namespace corvane::monitor::web {

// A spreadsheet holds 1,048,576 rows, the header one of them: a history
// export that would be longer is refused, and the alert export keeps the
// newest alerts that fit.
inline constexpr std::size_t kMaxCsvRows = 1'048'575;

// One row per device: address, name, group, state and since when, the last
// readings (kept while it does not answer) and the alerts in progress.
std::string devicesCsv(const std::vector<fleet::DeviceState>& devices);

// One device's rows of history.
struct DeviceHistory {
    std::string id;
    std::string name;
    std::vector<history::DevicePoint> points;  // in time order
};
// One row per device and minute (or quarter hour, for points before
// `minutesFrom`: history::Window), devices in the order given.
std::string historyCsv(const std::vector<DeviceHistory>& devices, std::int64_t minutesFrom);

// One row per alert, newest start first as given, with the device's name
// from `names` (id -> name; blank for one no longer listed) and how long it
// lasted, up to `now` for one still in progress.
std::string alertsCsv(const std::vector<history::AlertEntry>& alerts,
                      const std::map<std::string, std::string>& names, std::int64_t now);

struct ExportRoutes {
    const fleet::Fleet* fleet = nullptr;
    const history::Recorder* history = nullptr;
    std::function<fleet::WallClock::time_point()> now = [] { return fleet::WallClock::now(); };
};

// GET /api/export/devices.csv, /api/export/history.csv?hours=N[&device=id]
// (every listed device without "device"; "hours" as hoursParam reads it;
// 404 for an id the fleet does not list, 400 for hours out of range or a
// file beyond kMaxCsvRows, 503 without a history) and
// /api/export/alerts.csv (the last 90 days). Each answers "text/csv;
// charset=utf-8" as an attachment named after what it holds and the local
// time ("corvane-equipamentos-2026-12-18-0905.csv").
void addExportRoutes(http::Router& router, const ExportRoutes& routes);

}  // namespace corvane::monitor::web
