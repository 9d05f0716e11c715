#include "monitor/history/history_reader.h"

#include <algorithm>
#include <optional>

#include "monitor/history/schema.h"

namespace corvane::monitor::history {
namespace {

constexpr const char* kColumns = "t, hashrate, temp_chip, temp_board, fan_rpm, online";

DevicePoint devicePoint(const sql::Statement& s) {
    return DevicePoint{
        .t = s.int64(0),
        .hashrate = s.optionalReal(1),
        .temperatureChip = s.optionalReal(2),
        .temperatureBoard = s.optionalReal(3),
        .fanRpm = s.optionalReal(4),
        .online = s.int64(5) != 0,
    };
}

FarmPoint farmPoint(const sql::Statement& s) {
    return FarmPoint{.t = s.int64(0), .hashrate = s.optionalReal(1), .devices = s.int64(2), .online = s.int64(3)};
}

template <class Point, class Make>
Error collect(sql::Statement& s, std::vector<Point>& out, Make make) {
    for (;;) {
        auto row = s.step();
        if (!row) return row.error();
        if (!*row) break;
        out.push_back(make(s));
    }
    s.reset();
    return {};
}

// The three tables meet in order unless the clock went back while the agent
// wrote; then order by time and keep the first point of each time.
template <class Point>
void putInOrder(std::vector<Point>& points) {
    const auto byTime = [](const Point& a, const Point& b) { return a.t < b.t; };
    if (std::is_sorted(points.begin(), points.end(), byTime)) return;
    std::stable_sort(points.begin(), points.end(), byTime);
    points.erase(std::unique(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.t == b.t; }),
                 points.end());
}

// Room for every point the window can hold, so that the vector grows once.
std::size_t capacityFor(const Window& w) {
    if (w.to < w.quartersFrom) return 0;
    return static_cast<std::size_t>((w.minutesFrom - w.quartersFrom) / kQuarter + (w.to - w.minutesFrom) / kMinute + 2);
}

}  // namespace

Window windowFor(std::int64_t hours, std::int64_t now) {
    if (hours < 1) return Window{.quartersFrom = now + 1, .minutesFrom = now + 1, .to = now};
    const std::int64_t from = hours > now / kHour ? 0 : now - hours * kHour;
    const std::int64_t minutesKept = floorTo(now - kMinuteRetention, kQuarter);
    if (from >= minutesKept) {
        const std::int64_t start = floorTo(from, kMinute);
        return Window{.quartersFrom = start, .minutesFrom = start, .to = now};
    }
    return Window{.quartersFrom = floorTo(from, kQuarter), .minutesFrom = minutesKept, .to = now};
}

Expected<std::unique_ptr<Reader>> Reader::open(const std::string& path, int busyTimeoutMs, int cacheKiB) {
    auto db = sql::Connection::open(path, false, busyTimeoutMs);
    if (!db) return fail(db.error());
    std::unique_ptr<Reader> r(new Reader());
    r->db_ = std::move(*db);
    const std::string setup = "PRAGMA query_only=1; PRAGMA cache_size=-" + std::to_string(cacheKiB);
    if (Error e = r->db_.exec(setup.c_str())) return fail(std::move(e));

    const std::string columns = kColumns;
    struct Item {
        sql::Statement* statement;
        std::string sql;
    };
    const Item items[] = {
        {&r->st_.findDevice, "SELECT id FROM devices WHERE key = ?1"},
        {&r->st_.quarters,
         "SELECT " + columns + " FROM device_quarter WHERE device = ?1 AND t >= ?2 AND t < ?3 ORDER BY t"},
        {&r->st_.minutes,
         "SELECT " + columns + " FROM device_minute WHERE device = ?1 AND t >= ?2 AND t <= ?3 ORDER BY t"},
        {&r->st_.recent, "SELECT " + columns +
                             " FROM device_recent WHERE slot = ?1 AND t >= ?2 AND t <= ?3 AND device = ?4 ORDER BY t"},
        {&r->st_.farmQuarters,
         "SELECT t, hashrate, devices, online FROM farm_quarter WHERE t >= ?1 AND t < ?2 ORDER BY t"},
        {&r->st_.farmMinutes,
         "SELECT t, hashrate, devices, online FROM farm_minute WHERE t >= ?1 AND t <= ?2 ORDER BY t"},
        {&r->st_.alerts,
         "SELECT d.key, a.kind, a.since, a.ended FROM alerts a JOIN devices d ON d.id = a.device "
         "WHERE coalesce(a.ended, a.since) >= ?1 ORDER BY a.since DESC, d.key, a.kind LIMIT ?2"},
    };
    for (const Item& item : items) {
        auto s = r->db_.prepare(item.sql);
        if (!s) return fail(s.error());
        *item.statement = std::move(*s);
    }
    return r;
}

Expected<std::vector<DevicePoint>> Reader::device(std::string_view key, const Window& w) {
    std::vector<DevicePoint> points;
    st_.findDevice.bind(1, key);
    auto found = st_.findDevice.step();
    if (!found) return fail(found.error());
    const std::optional<std::int64_t> id = *found ? std::optional(st_.findDevice.int64(0)) : std::nullopt;
    st_.findDevice.reset();
    if (!id) return points;
    points.reserve(capacityFor(w));

    // Begun explicitly so that the three reads see one committed state.
    if (Error e = db_.exec("BEGIN")) return fail(std::move(e));
    struct Finish {
        sql::Connection& db;
        ~Finish() { (void)db.exec("COMMIT"); }
    } finish{db_};

    st_.quarters.bind(1, *id);
    st_.quarters.bind(2, w.quartersFrom);
    st_.quarters.bind(3, w.minutesFrom);
    st_.minutes.bind(1, *id);
    st_.minutes.bind(2, w.minutesFrom);
    st_.minutes.bind(3, w.to);
    st_.recent.bind(1, *id % kSlots);
    st_.recent.bind(2, w.minutesFrom);
    st_.recent.bind(3, w.to);
    st_.recent.bind(4, *id);
    for (sql::Statement* s : {&st_.quarters, &st_.minutes, &st_.recent}) {
        if (Error e = collect(*s, points, devicePoint)) return fail(std::move(e));
    }
    putInOrder(points);
    return points;
}

Expected<std::vector<FarmPoint>> Reader::farm(const Window& w) {
    std::vector<FarmPoint> points;
    points.reserve(capacityFor(w));
    if (Error e = db_.exec("BEGIN")) return fail(std::move(e));
    struct Finish {
        sql::Connection& db;
        ~Finish() { (void)db.exec("COMMIT"); }
    } finish{db_};

    st_.farmQuarters.bind(1, w.quartersFrom);
    st_.farmQuarters.bind(2, w.minutesFrom);
    st_.farmMinutes.bind(1, w.minutesFrom);
    st_.farmMinutes.bind(2, w.to);
    for (sql::Statement* s : {&st_.farmQuarters, &st_.farmMinutes}) {
        if (Error e = collect(*s, points, farmPoint)) return fail(std::move(e));
    }
    putInOrder(points);
    return points;
}

Expected<std::vector<AlertEntry>> Reader::alerts(std::size_t limit, std::int64_t since) {
    std::vector<AlertEntry> entries;
    st_.alerts.bind(1, since);
    st_.alerts.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    const auto entry = [](const sql::Statement& s) {
        return AlertEntry{.device = s.text(0), .kind = s.text(1), .since = s.int64(2), .ended = s.optionalInt64(3)};
    };
    if (Error e = collect(st_.alerts, entries, entry)) return fail(std::move(e));
    return entries;
}

}  // namespace corvane::monitor::history
