#include "monitor/history/history_writer.h"

#include <string>

#include "monitor/history/schema.h"

namespace corvane::monitor::history {
namespace {

// Quarter rows: hottest temperatures, sums of shares, means of the rest, and
// online as the quarter's last minute found the device (t * 2 + online is
// largest on the last row).
constexpr const char* kRollUpSlot = R"sql(
INSERT OR IGNORE INTO device_quarter(device, t, online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power)
SELECT device, (t / 900) * 900 AS q, max(t * 2 + online) & 1, avg(hashrate), max(temp_chip), max(temp_board),
       avg(fan_rpm), sum(accepted), sum(rejected), avg(power)
FROM device_recent WHERE slot = ?1 AND t < ?2 GROUP BY device, q)sql";

constexpr const char* kMoveSlot = R"sql(
INSERT OR IGNORE INTO device_minute(device, t, online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power)
SELECT device, t, online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power
FROM device_recent WHERE slot = ?1 AND t < ?2 ORDER BY device, t)sql";

// The farm's quarters after the last one rolled up; devices and online as in
// the quarter's last minute (the bare columns of the row max(t) picks).
constexpr const char* kRollUpFarm = R"sql(
INSERT OR IGNORE INTO farm_quarter(t, hashrate, devices, online)
SELECT q, h, devices, online FROM (
  SELECT (t / 900) * 900 AS q, avg(hashrate) AS h, devices, online, max(t)
  FROM farm_minute
  WHERE t >= (SELECT coalesce(max(t) + 900, 0) FROM farm_quarter) AND t < ?1
  GROUP BY q))sql";

constexpr const char* kAddRecent = R"sql(
INSERT OR IGNORE INTO device_recent(slot, t, device, online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))sql";

std::int64_t slotOf(std::int64_t deviceId) { return deviceId % kSlots; }

}  // namespace

Expected<std::unique_ptr<Writer>> Writer::open(const std::string& path, int busyTimeoutMs, int cacheKiB) {
    auto db = sql::Connection::open(path, true, busyTimeoutMs);
    if (!db) return fail(db.error());
    std::unique_ptr<Writer> w(new Writer());
    w->db_ = std::move(*db);
    if (Error e = prepareSchema(w->db_)) return fail(std::move(e));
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
        const char* sql;
    };
    const Item items[] = {
        {&st_.addDevice, "INSERT OR IGNORE INTO devices(key) VALUES(?1)"},
        {&st_.findDevice, "SELECT id FROM devices WHERE key = ?1"},
        {&st_.addRecent, kAddRecent},
        {&st_.addFarmMinute,
         "INSERT OR IGNORE INTO farm_minute(t, hashrate, devices, online) VALUES(?1, ?2, ?3, ?4)"},
        {&st_.rollUpSlot, kRollUpSlot},
        {&st_.moveSlot, kMoveSlot},
        {&st_.clearSlot, "DELETE FROM device_recent WHERE slot = ?1 AND t < ?2"},
        {&st_.rollUpFarm, kRollUpFarm},
        {&st_.expireMinutes,
         "DELETE FROM device_minute WHERE device IN (SELECT id FROM devices WHERE id % 15 = ?1) AND t < ?2"},
        {&st_.expireQuarters,
         "DELETE FROM device_quarter WHERE device IN (SELECT id FROM devices WHERE id % 15 = ?1) AND t < ?2"},
        {&st_.expireFarmMinutes, "DELETE FROM farm_minute WHERE t < ?1"},
        {&st_.expireFarmQuarters, "DELETE FROM farm_quarter WHERE t < ?1"},
        {&st_.expireAlerts, "DELETE FROM alerts WHERE since < ?1 AND coalesce(ended, since) < ?1"},
        {&st_.alertStart, "INSERT OR IGNORE INTO alerts(device, kind, since, ended) VALUES(?1, ?2, ?3, NULL)"},
        {&st_.alertEnd,
         "INSERT INTO alerts(device, kind, since, ended) VALUES(?1, ?2, ?3, ?4) "
         "ON CONFLICT(device, kind, since) DO UPDATE SET ended = excluded.ended"},
    };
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
    st_.addDevice.bind(1, key);
    if (Error e = st_.addDevice.run()) return fail(std::move(e));
    st_.findDevice.bind(1, key);
    auto row = st_.findDevice.step();
    if (!row) return fail(row.error());
    const std::int64_t id = st_.findDevice.int64(0);
    st_.findDevice.reset();
    uncommittedIds_.emplace(key, id);
    return id;
}

Error Writer::moveSlot(std::int64_t slot, std::int64_t before) {
    for (sql::Statement* s : {&st_.rollUpSlot, &st_.moveSlot, &st_.clearSlot}) {
        s->bind(1, slot);
        s->bind(2, before);
        if (Error e = s->run()) return e;
    }
    return {};
}

Error Writer::removeExpired(std::int64_t slot, std::int64_t minuteTime) {
    // Minute rows go by whole quarter hours, so that the quarter rows before
    // the oldest minute row cover the time up to it without overlap.
    const std::int64_t minuteCut = floorTo(minuteTime - kMinuteRetention, kQuarter);
    const std::int64_t quarterCut = minuteTime - kQuarterRetention;
    st_.expireMinutes.bind(1, slot);
    st_.expireMinutes.bind(2, minuteCut);
    st_.expireQuarters.bind(1, slot);
    st_.expireQuarters.bind(2, quarterCut);
    st_.expireFarmMinutes.bind(1, minuteCut);
    st_.expireFarmQuarters.bind(1, quarterCut);
    st_.expireAlerts.bind(1, quarterCut);
    for (sql::Statement* s : {&st_.expireMinutes, &st_.expireQuarters, &st_.expireFarmMinutes,
                              &st_.expireFarmQuarters, &st_.expireAlerts}) {
        if (Error e = s->run()) return e;
    }
    return {};
}

Error Writer::writeMinute(const Minute& minute) {
    uncommittedIds_.clear();
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();

    std::optional<double> farmHashrate;
    std::int64_t online = 0;
    for (const DeviceRow& r : minute.rows) {
        auto id = deviceId(r.device);
        if (!id) return id.error();
        sql::Statement& s = st_.addRecent;
        s.bind(1, slotOf(*id));
        s.bind(2, minute.t);
        s.bind(3, *id);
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
        online += r.online ? 1 : 0;
    }
    st_.addFarmMinute.bind(1, minute.t);
    st_.addFarmMinute.bind(2, farmHashrate);
    st_.addFarmMinute.bind(3, static_cast<std::int64_t>(minute.rows.size()));
    st_.addFarmMinute.bind(4, online);
    if (Error e = st_.addFarmMinute.run()) return e;

    // This minute's slot moves everything before the current quarter hour;
    // the others only what an earlier quarter hour left behind (minutes in
    // which the agent did not run).
    const std::int64_t quarter = floorTo(minute.t, kQuarter);
    const std::int64_t slot = (floorTo(minute.t, kMinute) / kMinute) % kSlots;
    for (std::int64_t k = 0; k < kSlots; ++k) {
        if (Error e = moveSlot(k, k == slot ? quarter : quarter - kQuarter)) return e;
    }
    st_.rollUpFarm.bind(1, quarter);
    if (Error e = st_.rollUpFarm.run()) return e;
    if (Error e = removeExpired(slot, minute.t)) return e;

    if (Error e = tx->commit()) return e;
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
