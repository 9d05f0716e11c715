/*
 * Answers history queries from the SQLite database. windowSince() splits a span of time into an
 * older part read from quarter rows and a newer part read from minute rows. Reader::open()
 * prepares the statements once, and each query binds, steps and resets them, so two queries at the
 * same time on one Reader would mix their bindings. device() and hashrates() share points(), which
 * joins the moved blocks with the two recent tables; farm() reads its own pair of tables.
 */
#include "monitor/history/history_reader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "monitor/history/schema.h"

namespace corvane::monitor::history {
namespace {

// The columns of a DevicePoint, and of a HashratePoint with its condition.
constexpr const char* kPoint = "r.t, r.hashrate, r.temp_chip, r.temp_board, r.fan_rpm, r.online";
// Columns are read by position, so this order and kPoint's must stay in step with hashratePoint()
// and devicePoint().
constexpr const char* kHashrate = "r.t, r.hashrate";
// hashratePoint() reads its value as a plain real, not an optional one, so rows without a hashrate
// have to be left out here.
constexpr const char* kOnlineHashrate = " AND r.online AND r.hashrate IS NOT NULL";

// A device's rows with t from ?5 to ?2 in a table ordered by (hour, slot,
// device, t): one run per hour, looked up hour by hour from the hour ?1.
std::string blocks(const std::string& table, const char* columns, const char* condition = "") {
    // The recursion lists the hours, so that each is found by equality on the table's leading
    // columns instead of a scan over all devices. ?1 must be the start of an hour: from 7200 to
    // 12000 it gives 7200 and 10800. The first hour may begin before the span does, which is why
    // ?5 cuts the rows again.
    return std::string("WITH RECURSIVE h(v) AS (SELECT ?1 UNION ALL SELECT v + 3600 FROM h WHERE v + 3600 <= ?2) "
                       "SELECT ") + columns + " FROM h JOIN " + table +
           " r ON r.hour = h.v AND r.slot = ?3 AND r.device = ?4 AND r.t >= ?5 AND r.t <= ?2" + condition;
}

// A device's rows with t from ?1 to ?2 in a table ordered by (t, slot,
// device), looked up minute by minute.
std::string minutes(const std::string& table, const char* columns, const char* condition = "") {
    // Times are matched by equality, so ?1 must be a whole minute; starting at 7230 would ask for
    // 7230, 7290 and so on and find no row stored on the minute.
    return std::string("WITH RECURSIVE m(t) AS (SELECT ?1 UNION ALL SELECT t + 60 FROM m WHERE t + 60 <= ?2) "
                       "SELECT ") + columns + " FROM m JOIN " + table +
           " r ON r.t = m.t AND r.slot = ?3 AND r.device = ?4" + condition;
}

HashratePoint hashratePoint(const sql::Statement& s) { return HashratePoint{.t = s.int64(0), .hashrate = s.real(1)}; }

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

// Appends to `out`, so that several tables can be read one after another into the same vector. The
// reset makes the statement ready to be bound again and ends its read.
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

// The tables' rows follow one another in time unless the clock went back
// while the agent wrote; then order by time and keep the first point of
// each time.
template <class Point>
void putInOrder(std::vector<Point>& points) {
    // The usual case, times strictly rising, returns at once without sorting. Otherwise 120, 180,
    // 120 becomes 120, 120, 180 and then 120, 180; the stable sort makes the 120 that was read
    // first the one kept.
    const auto byTime = [](const Point& a, const Point& b) { return a.t < b.t; };
    const auto notAfter = [](const Point& a, const Point& b) { return a.t >= b.t; };
    if (std::adjacent_find(points.begin(), points.end(), notAfter) == points.end()) return;
    std::stable_sort(points.begin(), points.end(), byTime);
    points.erase(std::unique(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.t == b.t; }),
                 points.end());
}

// Room for every point the window can hold, so that the vector grows once.
std::size_t capacityFor(const Window& w) {
    // An empty window starts after its end and needs no room. The 2 makes up for the ends: 0 to
    // 120 in steps of 60 holds three rows while the division gives 2.
    if (w.to < w.quartersFrom) return 0;
    return static_cast<std::size_t>((w.minutesFrom - w.quartersFrom) / kQuarter + (w.to - w.minutesFrom) / kMinute + 2);
}

}  // namespace

Window windowFor(std::int64_t hours, std::int64_t now) {
    // Both starts lie past `to`, which makes each range read later empty.
    if (hours < 1) return Window{.quartersFrom = now + 1, .minutesFrom = now + 1, .to = now};
    // Nothing older than the quarter rows' retention is kept.
    const std::int64_t oldest = now - kQuarterRetention - kHour;
    // The hours are compared before they are multiplied, so a huge request is cut to the oldest
    // time kept instead of overflowing.
    return windowSince(hours > kQuarterRetention / kHour + 1 ? oldest : now - hours * kHour, now);
}

Window windowSince(std::int64_t from, std::int64_t now) {
    if (from > now) return Window{.quartersFrom = now + 1, .minutesFrom = now + 1, .to = now};
    from = std::max(from, now - kQuarterRetention - kHour);
    // Rounded down to a quarter so that no quarter row straddles the changeover: with quarters of
    // 900 seconds, 10000 becomes 9900, where one quarter ends and the next begins.
    const std::int64_t minutesKept = floorTo(now - kMinuteRetention, kQuarter);
    if (from >= minutesKept) {
        // The minute rows cover the whole span. Equal starts leave the quarter part empty.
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
    // A negative cache_size is taken by SQLite as KiB rather than pages; query_only makes this
    // connection refuse writes.
    const std::string setup = "PRAGMA query_only=1; PRAGMA cache_size=-" + std::to_string(cacheKiB);
    if (Error e = r->db_.exec(setup.c_str())) return fail(std::move(e));

    struct Item {
        sql::Statement* statement;
        std::string sql;
    };
    // Each statement is paired with its SQL and prepared up front, so a table or column that does
    // not fit shows when the reader is opened, not at some later query.
    const Item items[] = {
        {&r->st_.findDevice, "SELECT id FROM devices WHERE key = ?1"},
        {&r->st_.span[0], "SELECT (SELECT min(t) FROM recent_even), (SELECT max(t) FROM recent_even)"},
        {&r->st_.span[1], "SELECT (SELECT min(t) FROM recent_odd), (SELECT max(t) FROM recent_odd)"},
        {&r->st_.device.quarters, blocks("device_quarter", kPoint)},
        {&r->st_.device.minutes, blocks("device_minute", kPoint)},
        {&r->st_.device.recent[0], minutes("recent_even", kPoint)},
        {&r->st_.device.recent[1], minutes("recent_odd", kPoint)},
        {&r->st_.hashrates.quarters, blocks("device_quarter", kHashrate, kOnlineHashrate)},
        {&r->st_.hashrates.minutes, blocks("device_minute", kHashrate, kOnlineHashrate)},
        {&r->st_.hashrates.recent[0], minutes("recent_even", kHashrate, kOnlineHashrate)},
        {&r->st_.hashrates.recent[1], minutes("recent_odd", kHashrate, kOnlineHashrate)},
        {&r->st_.farmQuarters,
         "SELECT t, hashrate, devices, online FROM farm_quarter WHERE t >= ?1 AND t < ?2 ORDER BY t"},
        {&r->st_.farmMinutes,
         "SELECT t, hashrate, devices, online FROM farm_minute WHERE t >= ?1 AND t <= ?2 ORDER BY t"},
        {&r->st_.energy,
         "SELECT coalesce(sum(power), 0), count(power), max(t) FROM farm_minute "
         "WHERE t >= ?1 AND t < ?2 AND power IS NOT NULL"},
        {&r->st_.alerts,
         "SELECT d.key, a.kind, a.since, a.ended FROM alerts a JOIN devices d ON d.id = a.device "
         "WHERE coalesce(a.ended, a.since) >= ?1 ORDER BY a.since DESC, d.key, a.kind LIMIT ?2"},
        {&r->st_.openAlerts,
         "SELECT d.key, a.kind, a.since, a.ended FROM alerts a JOIN devices d ON d.id = a.device "
         "WHERE a.ended IS NULL ORDER BY a.since, d.key, a.kind"},
    };
    // One failure gives up the whole reader, so a caller does not get one with some statements
    // unprepared.
    for (const Item& item : items) {
        auto s = r->db_.prepare(item.sql);
        if (!s) return fail(s.error());
        *item.statement = std::move(*s);
    }
    return r;
}

Expected<std::vector<DevicePoint>> Reader::device(std::string_view key, const Window& w) {
    return points<DevicePoint>(key, w, st_.device, devicePoint);
}

// Minutes when the device was offline or gave no hashrate are absent from the result, not present
// as empty points.
Expected<std::vector<HashratePoint>> Reader::hashrates(std::string_view key, const Window& w) {
    return points<HashratePoint>(key, w, st_.hashrates, hashratePoint);
}

// Finds the device's id, then reads quarter blocks, minute blocks and recent tables in that order,
// which is normally the order of time. A key that is not in the database gives an empty result,
// not an error.
template <class Point, class Make>
Expected<std::vector<Point>> Reader::points(std::string_view key, const Window& w, PointStatements& st, Make make) {
    std::vector<Point> points;
    st_.findDevice.bind(1, key);
    auto found = st_.findDevice.step();
    if (!found) return fail(found.error());
    // Copied out before the reset, which ends the row it is read from.
    const std::optional<std::int64_t> id = *found ? std::optional(st_.findDevice.int64(0)) : std::nullopt;
    st_.findDevice.reset();
    if (!id) return points;
    points.reserve(capacityFor(w));

    // Begun explicitly so that the three reads see one committed state.
    if (Error e = db_.exec("BEGIN")) return fail(std::move(e));
    // Ends the transaction on each way out, errors included; left open, it would make the next
    // BEGIN fail. A destructor cannot return an error, so the result is dropped.
    struct Finish {
        sql::Connection& db;
        ~Finish() { (void)db.exec("COMMIT"); }
    } finish{db_};

    // The recent tables hold the last hour or two, all of each hour they
    // hold, some of it moved already: those hours are read from them, the
    // others from the moved blocks.
    struct Span {
        std::int64_t first, last;
    };
    // Index 0 is the even table and 1 the odd one, as in st_.span and st.recent.
    std::optional<Span> spans[2];
    std::vector<std::int64_t> held;
    for (std::size_t i = 0; i < 2; ++i) {
        sql::Statement& s = st_.span[i];
        auto row = s.step();
        if (!row) return fail(row.error());
        // The query yields a row even for an empty table, with null for min and max; such a table
        // has no span and holds no hour.
        if (!s.isNull(0)) {
            spans[i] = Span{s.int64(0), s.int64(1)};
            held.push_back(floorTo(spans[i]->first, kSlotPeriod));
            held.push_back(floorTo(spans[i]->last, kSlotPeriod));
        }
        s.reset();
    }
    std::sort(held.begin(), held.end());

    const std::int64_t slot = *id % kSlots;
    // Both ends are inclusive. An empty range returns before anything is bound, so callers may
    // pass a start past the end.
    const auto readBlocks = [&](sql::Statement& s, std::int64_t from, std::int64_t to) -> Error {
        if (from > to) return {};
        s.bind(1, floorTo(from, kSlotPeriod));
        s.bind(2, to);
        s.bind(3, slot);
        s.bind(4, *id);
        s.bind(5, from);
        return collect(s, points, make);
    };
    // One second less, because minutesFrom itself belongs to the minute rows.
    if (Error e = readBlocks(st.quarters, w.quartersFrom, w.minutesFrom - 1)) return fail(std::move(e));
    std::int64_t from = w.minutesFrom;
    // Reads the gaps between held hours. With hours of 3600 seconds, a window from 3600 to 17000
    // and held hours 10800, 10800 and 14400, it reads 3600 to 10799; the repeated hour and the
    // next give empty ranges, and `from` ends at 18000, past the window. Reading a held hour here
    // too would fetch its already moved rows twice.
    for (std::int64_t hour : held) {
        if (Error e = readBlocks(st.minutes, from, std::min(w.to, hour - 1))) return fail(std::move(e));
        // The maximum keeps `from` from stepping back when a held hour lies before the window.
        from = std::max(from, hour + kSlotPeriod);
    }
    if (Error e = readBlocks(st.minutes, from, w.to)) return fail(std::move(e));

    // The table with the earlier first row is read first, so that putInOrder() normally finds
    // nothing to do. With one table empty the choice does not matter, as the loop skips it.
    const std::size_t older = spans[0] && spans[1] && spans[1]->first < spans[0]->first ? 1 : 0;
    for (std::size_t i : {older, 1 - older}) {
        if (!spans[i]) continue;
        // Rounded up to a whole minute, as minutes() needs: 7230 becomes 7260. Rounding down would
        // give 7200, before the start asked for.
        const std::int64_t from = floorTo(std::max(w.minutesFrom, spans[i]->first) + kMinute - 1, kMinute);
        const std::int64_t to = std::min(w.to, spans[i]->last);
        if (from > to) continue;
        sql::Statement& s = st.recent[i];
        s.bind(1, from);
        s.bind(2, to);
        s.bind(3, slot);
        s.bind(4, *id);
        if (Error e = collect(s, points, make)) return fail(std::move(e));
    }
    putInOrder(points);
    return points;
}

// Both reads share one transaction and so see the same committed state. The quarter query stops
// short of minutesFrom and the minute query starts at it, so the changeover is not read twice.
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
    // Capped before the cast: a larger value would turn negative, which SQLite takes as no limit
    // at all.
    st_.alerts.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    const auto entry = [](const sql::Statement& s) {
        return AlertEntry{.device = s.text(0), .kind = s.text(1), .since = s.int64(2), .ended = s.optionalInt64(3)};
    };
    if (Error e = collect(st_.alerts, entries, entry)) return fail(std::move(e));
    return entries;
}

Expected<std::vector<AlertEntry>> Reader::openAlerts() {
    std::vector<AlertEntry> entries;
    const auto entry = [](const sql::Statement& s) {
        // The query selects rows whose end is null, so the column need not be read.
        return AlertEntry{.device = s.text(0), .kind = s.text(1), .since = s.int64(2), .ended = std::nullopt};
    };
    if (Error e = collect(st_.openAlerts, entries, entry)) return fail(std::move(e));
    return entries;
}

// Covers `from` up to but not including `to`, so that adjoining spans add up without counting a
// minute twice. Rows without a power are left out of both the sum and the count.
Expected<Energy> Reader::energy(std::int64_t from, std::int64_t to) {
    st_.energy.bind(1, from);
    st_.energy.bind(2, to);
    auto row = st_.energy.step();
    if (!row) {
        st_.energy.reset();
        return fail(row.error());
    }
    // A sum without grouping yields one row even when nothing matches, so there is no test for a
    // missing row: the sum is then 0, the count 0 and `through` stays as it was made.
    Energy out;
    // Each row stands for one minute, so adding watts gives watt-minutes: two rows of 3000 W make
    // 6000, or 100 Wh.
    out.wattMinutes = st_.energy.real(0);
    out.minutes = st_.energy.int64(1);
    // The end of the last minute counted, not its start: a last row at 7200 gives 7260 with
    // minutes of 60 seconds.
    if (const auto last = st_.energy.optionalInt64(2)) out.through = *last + kMinute;
    st_.energy.reset();
    return out;
}

}  // namespace corvane::monitor::history
