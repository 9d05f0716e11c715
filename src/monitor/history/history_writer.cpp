/*
 * Stores each minute of device rows in a SQLite file with two recent tables, one for even hours
 * and one for odd. New rows go to the current hour's table, while the same call copies one slot of
 * the hour before, from the other table, into device_minute and, condensed, into device_quarter.
 * When a table's turn comes again, emptyRecent copies what was left behind and clears it. The
 * private steps run inside the transaction that writeMinute or writeAlerts begins, and new device
 * numbers join ids_ only after its commit.
 */
#include "monitor/history/history_writer.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/history/schema.h"

namespace corvane::monitor::history {
namespace {

constexpr std::size_t kEven = 0;
constexpr std::size_t kOdd = 1;

// Neighbouring hours fall in different tables, so the hour being written and the hour being moved
// do not share one. With hours of 3600 seconds, 7200 gives 2 and the even table, 10800 gives 3 and
// the odd one.
std::size_t tableOf(std::int64_t hour) { return (hour / kSlotPeriod) % 2 == 0 ? kEven : kOdd; }

std::int64_t slotOf(std::int64_t deviceId) { return deviceId % kSlots; }

// The minutes of the hour ?1, for looking up one slot's rows minute by minute
// through the primary key of a recent table.
constexpr const char* kMinutesOfHour =
    "WITH RECURSIVE m(t) AS (SELECT ?1 UNION ALL SELECT t + 60 FROM m WHERE t + 60 < ?1 + 3600) ";
// The order matters: addRows binds these as parameters 4 to 11, and the SELECT lists of rollUp and
// move supply them by position.
constexpr const char* kColumns = "online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power";

std::string addRecent(const std::string& table) {
    return "INSERT OR IGNORE INTO " + table + "(t, slot, device, " + kColumns +
           ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
}

// Quarter rows of slot ?2 in hour ?1: hottest temperatures, sums of shares,
// means of the rest, and online as the quarter's last minute found the
// device (t * 2 + online is largest on the last row).
std::string rollUp(const std::string& table) {
    // The doubled time is even, so the lowest bit carries online: 1800 online gives 3601, 1860
    // offline gives 3720, the maximum is 3720 and its low bit 0, offline. avg, max and sum skip
    // nulls and give null when a device had no reading in the quarter.
    return std::string(kMinutesOfHour) + "INSERT OR IGNORE INTO device_quarter(hour, slot, device, t, " + kColumns +
           ") SELECT ?1, ?2, r.device, (r.t / 900) * 900 AS q, max(r.t * 2 + r.online) & 1, avg(r.hashrate), "
           "max(r.temp_chip), max(r.temp_board), avg(r.fan_rpm), sum(r.accepted), sum(r.rejected), avg(r.power) "
           "FROM m JOIN " + table + " r ON r.t = m.t AND r.slot = ?2 GROUP BY r.device, q";
}

// Copies the rows unchanged and leaves the originals in the recent table until emptyRecent clears
// it.
std::string move(const std::string& table) {
    return std::string(kMinutesOfHour) + "INSERT OR IGNORE INTO device_minute(hour, slot, device, t, " + kColumns +
           ") SELECT ?1, ?2, r.device, r.t, r.online, r.hashrate, r.temp_chip, r.temp_board, r.fan_rpm, r.accepted, "
           "r.rejected, r.power FROM m JOIN " + table + " r ON r.t = m.t AND r.slot = ?2 ORDER BY r.device, r.t";
}

// The farm's quarters after the last one rolled up; devices and online as in
// the quarter's last minute (the bare columns of the row max(t) picks).
constexpr const char* kRollUpFarm = R"sql(
INSERT OR IGNORE INTO farm_quarter(t, hashrate, devices, online)
SELECT q, h, devices, online FROM (
  SELECT (t / 900) * 900 AS q, avg(hashrate) AS h, devices, online, max(t)
  FROM farm_minute
  WHERE t >= (SELECT coalesce(max(t) + 900, 0) FROM farm_quarter) AND t < ?1
  GROUP BY q))sql";

}  // namespace

Expected<std::unique_ptr<Writer>> Writer::open(const std::string& path, int busyTimeoutMs, int cacheKiB) {
    auto db = sql::Connection::open(path, true, busyTimeoutMs);
    if (!db) return fail(db.error());
    std::unique_ptr<Writer> w(new Writer());
    w->db_ = std::move(*db);
    // The schema comes before the statements, since SQLite can only prepare a statement against
    // tables that exist.
    if (Error e = prepareSchema(w->db_)) return fail(std::move(e));
    // A negative cache_size is a size in KiB; a positive one would be a number of pages.
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(cacheKiB);
    if (Error e = w->db_.exec(cache.c_str())) return fail(std::move(e));
    if (Error e = w->prepareStatements()) return fail(std::move(e));

    auto all = w->db_.prepare("SELECT id, key FROM devices");
    if (!all) return fail(all.error());
    for (;;) {
        auto row = all->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        w->ids_.emplace(all->text(1), all->int64(0));
    }
    return w;
}

Error Writer::prepareStatements() {
    struct Item {
        sql::Statement* statement;
        std::string sql;
    };
    std::vector<Item> items = {
        {&st_.addDevice, "INSERT OR IGNORE INTO devices(key) VALUES(?1)"},
        {&st_.findDevice, "SELECT id FROM devices WHERE key = ?1"},
        {&st_.isMoved, "SELECT count(*) FROM moved WHERE hour = ?1 AND slot = ?2"},
        {&st_.markMoved, "INSERT OR IGNORE INTO moved(hour, slot) VALUES(?1, ?2)"},
        {&st_.forgetMoved, "DELETE FROM moved WHERE hour < ?1"},
        {&st_.addFarmMinute,
         "INSERT OR IGNORE INTO farm_minute(t, hashrate, devices, online, power) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&st_.rollUpFarm, kRollUpFarm},
        {&st_.expireMinuteBlock, "DELETE FROM device_minute WHERE hour = ?1 AND slot = ?2"},
        {&st_.expireMinutes, "DELETE FROM device_minute WHERE hour < ?1"},
        {&st_.expireQuarterBlock, "DELETE FROM device_quarter WHERE hour = ?1 AND slot = ?2"},
        {&st_.expireQuarters, "DELETE FROM device_quarter WHERE hour < ?1"},
        {&st_.expireFarmMinutes, "DELETE FROM farm_minute WHERE t < ?1"},
        {&st_.expireFarmQuarters, "DELETE FROM farm_quarter WHERE t < ?1"},
        {&st_.expireAlerts, "DELETE FROM alerts WHERE since < ?1 AND coalesce(ended, since) < ?1"},
        {&st_.alertStart, "INSERT OR IGNORE INTO alerts(device, kind, since, ended) VALUES(?1, ?2, ?3, NULL)"},
        {&st_.alertEnd,
         "INSERT INTO alerts(device, kind, since, ended) VALUES(?1, ?2, ?3, ?4) "
         "ON CONFLICT(device, kind, since) DO UPDATE SET ended = excluded.ended"},
    };
    // A table name cannot be bound as a parameter, so each recent table gets statements of its
    // own.
    for (std::size_t i : {kEven, kOdd}) {
        const std::string table = i == kEven ? "recent_even" : "recent_odd";
        RecentStatements& r = st_.recent[i];
        items.push_back({&r.add, addRecent(table)});
        // Apart, each is one look at an end of the primary key.
        items.push_back({&r.span, "SELECT (SELECT min(t) FROM " + table + "), (SELECT max(t) FROM " + table + ")"});
        items.push_back({&r.rollUp, rollUp(table)});
        items.push_back({&r.move, move(table)});
        // Without a condition SQLite frees the table's pages wholesale
        // instead of deleting row by row.
        items.push_back({&r.empty, "DELETE FROM " + table});
        items.push_back({&r.removeBefore, "DELETE FROM " + table + " WHERE t < ?1"});
    }
    for (const Item& item : items) {
        auto s = db_.prepare(item.sql);
        if (!s) return s.error();
        *item.statement = std::move(*s);
    }
    return {};
}

Expected<std::int64_t> Writer::deviceId(const std::string& key) {
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    if (auto it = uncommittedIds_.find(key); it != uncommittedIds_.end()) return it->second;
    // The insert is ignored when the key exists, so the number is read back by key rather than
    // taken from the insert.
    st_.addDevice.bind(1, key);
    if (Error e = st_.addDevice.run()) return fail(std::move(e));
    st_.findDevice.bind(1, key);
    auto row = st_.findDevice.step();
    if (!row) return fail(row.error());
    const std::int64_t id = st_.findDevice.int64(0);
    st_.findDevice.reset();
    // Kept apart from ids_ because a rollback takes the device's row away, and its number could
    // then go to another device.
    uncommittedIds_.emplace(key, id);
    return id;
}

// The mark lets emptyRecent go over all slots of an hour and copy only those that writeMinute did
// not reach, for instance because minutes were missed. A slot without rows is marked too.
Error Writer::moveBlock(std::size_t table, std::int64_t hour, std::int64_t slot) {
    st_.isMoved.bind(1, hour);
    st_.isMoved.bind(2, slot);
    auto row = st_.isMoved.step();
    if (!row) return row.error();
    const bool moved = *row && st_.isMoved.int64(0) > 0;
    st_.isMoved.reset();
    if (moved) return {};
    RecentStatements& r = st_.recent[table];
    // All three take the hour as ?1 and the slot as ?2. They share the caller's transaction, so a
    // mark is not committed without its rows.
    for (sql::Statement* s : {&r.rollUp, &r.move, &st_.markMoved}) {
        s->bind(1, hour);
        s->bind(2, slot);
        if (Error e = s->run()) return e;
    }
    return {};
}

Error Writer::emptyRecent(std::size_t table, std::int64_t hour) {
    RecentStatements& r = st_.recent[table];
    // Each pass deals with the oldest hour in the table. For hour 10 with rows of hours 6 and 8,
    // the first pass moves hour 6 and deletes the rows before hour 7, the second moves hour 8 and
    // empties the table.
    for (;;) {
        auto row = r.span.step();
        if (!row) return row.error();
        const std::optional<std::int64_t> first = r.span.optionalInt64(0);
        const std::optional<std::int64_t> last = r.span.optionalInt64(1);
        r.span.reset();
        // min gives null on an empty table. Rows of the current hour or later stay, which is the
        // usual way out after the first minute of an hour.
        if (!first || *first >= hour) break;
        // Normally the hour two hours back, all of it moved.
        const std::int64_t old = floorTo(*first, kSlotPeriod);
        for (std::int64_t slot = 0; slot < kSlots; ++slot) {
            if (Error e = moveBlock(table, old, slot)) return e;
        }
        if (*last < old + kSlotPeriod) {
            if (Error e = r.empty.run()) return e;
            break;
        }
        // Rows of more than one hour: the clock went back.
        r.removeBefore.bind(1, old + kSlotPeriod);
        if (Error e = r.removeBefore.run()) return e;
    }
    // Marks of the hour before are kept, since its slots are still being moved minute by minute
    // during this hour.
    st_.forgetMoved.bind(1, hour - kSlotPeriod);
    return st_.forgetMoved.run();
}

Error Writer::addRows(const Minute& minute, std::size_t table) {
    // In key order, so that every row is appended after the last one.
    struct Keyed {
        std::int64_t slot, id;
        const DeviceRow* row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(minute.rows.size());
    for (const DeviceRow& r : minute.rows) {
        auto id = deviceId(r.device);
        if (!id) return id.error();
        keyed.push_back({slotOf(*id), *id, &r});
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return std::tie(a.slot, a.id) < std::tie(b.slot, b.id); });

    // Left null until a device reports a value, so that a minute without readings differs from one
    // that sums to zero. Hashrates of 100, null and 50 give 150.
    std::optional<double> farmHashrate;
    std::optional<double> farmPower;
    std::int64_t online = 0;
    sql::Statement& s = st_.recent[table].add;
    for (const Keyed& k : keyed) {
        const DeviceRow& r = *k.row;
        s.bind(1, minute.t);
        s.bind(2, k.slot);
        s.bind(3, k.id);
        s.bind(4, std::int64_t{r.online});
        s.bind(5, r.hashrate);
        s.bind(6, r.temperatureChip);
        s.bind(7, r.temperatureBoard);
        s.bind(8, r.fanRpm);
        s.bind(9, r.accepted);
        s.bind(10, r.rejected);
        s.bind(11, r.powerWatts);
        if (Error e = s.run()) return e;
        if (r.hashrate) farmHashrate = farmHashrate.value_or(0) + *r.hashrate;
        if (r.powerWatts) farmPower = farmPower.value_or(0) + *r.powerWatts;
        online += r.online ? 1 : 0;
    }
    // The farm row counts every row handed in, offline devices included, and is written even when
    // there are none.
    st_.addFarmMinute.bind(1, minute.t);
    st_.addFarmMinute.bind(2, farmHashrate);
    st_.addFarmMinute.bind(3, static_cast<std::int64_t>(minute.rows.size()));
    st_.addFarmMinute.bind(4, online);
    st_.addFarmMinute.bind(5, farmPower);
    return st_.addFarmMinute.run();
}

Error Writer::removeExpired(std::int64_t hour, std::int64_t slot, std::int64_t minuteTime) {
    // Minute rows are needed from a quarter hour 48 hours back (see
    // windowFor), which lies in the hour 48 hours back; quarter rows from 90
    // days back. Blocks older than the one due now are left from times the
    // agent did not run.
    const std::int64_t minuteHour = hour - kMinuteRetention - kSlotPeriod;
    // Counted in hours, at hour 50 with 48 hours kept, minuteHour is hour 1: one slot of it goes
    // per minute, while anything older goes at once. Quarter rows follow the same scheme with
    // their longer retention.
    const std::int64_t quarterHour = hour - kQuarterRetention - kSlotPeriod;
    st_.expireMinuteBlock.bind(1, minuteHour);
    st_.expireMinuteBlock.bind(2, slot);
    st_.expireMinutes.bind(1, minuteHour);
    st_.expireQuarterBlock.bind(1, quarterHour);
    st_.expireQuarterBlock.bind(2, slot);
    st_.expireQuarters.bind(1, quarterHour);
    // Rounded down to a quarter hour so that the first quarter a query reads as minute rows stays
    // whole.
    st_.expireFarmMinutes.bind(1, floorTo(minuteTime - kMinuteRetention, kQuarter));
    st_.expireFarmQuarters.bind(1, minuteTime - kQuarterRetention);
    st_.expireAlerts.bind(1, minuteTime - kQuarterRetention);
    for (sql::Statement* s : {&st_.expireMinuteBlock, &st_.expireMinutes, &st_.expireQuarterBlock,
                              &st_.expireQuarters, &st_.expireFarmMinutes, &st_.expireFarmQuarters,
                              &st_.expireAlerts}) {
        if (Error e = s->run()) return e;
    }
    return {};
}

Error Writer::writeMinute(const Minute& minute) {
    const std::int64_t hour = floorTo(minute.t, kSlotPeriod);
    // For 05:07 the hour is 05:00 and the slot 7, so this minute moves and expires the devices of
    // slot 7.
    const std::int64_t slot = (minute.t - hour) / kMinute;
    uncommittedIds_.clear();
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();

    // This has to precede addRows: what an earlier hour left in the table is copied first, and the
    // table is then emptied as a whole, which would take new rows with it.
    if (Error e = emptyRecent(tableOf(hour), hour)) return e;
    if (Error e = addRows(minute, tableOf(hour))) return e;
    if (Error e = moveBlock(tableOf(hour - kSlotPeriod), hour - kSlotPeriod, slot)) return e;
    // Only quarters that have ended are rolled up: at 05:07 the bound is 05:00, and the quarter
    // from 05:00 waits for the minute 05:15.
    st_.rollUpFarm.bind(1, floorTo(minute.t, kQuarter));
    if (Error e = st_.rollUpFarm.run()) return e;
    if (Error e = removeExpired(hour, slot, minute.t)) return e;

    if (Error e = tx->commit()) return e;
    // Reached only when the commit succeeded; after a failure the numbers stay in uncommittedIds_
    // until the next write clears them unused.
    ids_.merge(uncommittedIds_);
    uncommittedIds_.clear();
    return {};
}

Error Writer::writeAlerts(std::span<const AlertEvent> events) {
    if (events.empty()) return {};
    uncommittedIds_.clear();
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();
    for (const AlertEvent& ev : events) {
        auto id = deviceId(ev.device);
        if (!id) return id.error();
        // A repeated start is ignored and so leaves a recorded end in place; a repeated end
        // overwrites the earlier one.
        sql::Statement& s = ev.ended ? st_.alertEnd : st_.alertStart;
        s.bind(1, *id);
        s.bind(2, std::string_view(ev.kind));
        s.bind(3, ev.since);
        if (ev.ended) s.bind(4, *ev.ended);
        if (Error e = s.run()) return e;
    }
    if (Error e = tx->commit()) return e;
    ids_.merge(uncommittedIds_);
    uncommittedIds_.clear();
    return {};
}

}  // namespace corvane::monitor::history
