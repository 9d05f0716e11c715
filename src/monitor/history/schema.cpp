#include "monitor/history/schema.h"

#include <string>

namespace corvane::monitor::history {
namespace {

constexpr const char* kCreate = R"sql(
CREATE TABLE devices(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE);
CREATE TABLE recent_even(
  t INTEGER NOT NULL, slot INTEGER NOT NULL, device INTEGER NOT NULL,
  online INTEGER NOT NULL, hashrate REAL, temp_chip REAL, temp_board REAL,
  fan_rpm REAL, accepted INTEGER, rejected INTEGER, power REAL,
  PRIMARY KEY(t, slot, device)) WITHOUT ROWID;
CREATE TABLE recent_odd(
  t INTEGER NOT NULL, slot INTEGER NOT NULL, device INTEGER NOT NULL,
  online INTEGER NOT NULL, hashrate REAL, temp_chip REAL, temp_board REAL,
  fan_rpm REAL, accepted INTEGER, rejected INTEGER, power REAL,
  PRIMARY KEY(t, slot, device)) WITHOUT ROWID;
CREATE TABLE moved(
  hour INTEGER NOT NULL, slot INTEGER NOT NULL,
  PRIMARY KEY(hour, slot)) WITHOUT ROWID;
CREATE TABLE device_minute(
  hour INTEGER NOT NULL, slot INTEGER NOT NULL, device INTEGER NOT NULL, t INTEGER NOT NULL,
  online INTEGER NOT NULL, hashrate REAL, temp_chip REAL, temp_board REAL,
  fan_rpm REAL, accepted INTEGER, rejected INTEGER, power REAL,
  PRIMARY KEY(hour, slot, device, t)) WITHOUT ROWID;
CREATE TABLE device_quarter(
  hour INTEGER NOT NULL, slot INTEGER NOT NULL, device INTEGER NOT NULL, t INTEGER NOT NULL,
  online INTEGER NOT NULL, hashrate REAL, temp_chip REAL, temp_board REAL,
  fan_rpm REAL, accepted INTEGER, rejected INTEGER, power REAL,
  PRIMARY KEY(hour, slot, device, t)) WITHOUT ROWID;
CREATE TABLE farm_minute(
  t INTEGER PRIMARY KEY, hashrate REAL, devices INTEGER NOT NULL, online INTEGER NOT NULL);
CREATE TABLE farm_quarter(
  t INTEGER PRIMARY KEY, hashrate REAL, devices INTEGER NOT NULL, online INTEGER NOT NULL);
CREATE TABLE alerts(
  device INTEGER NOT NULL, kind TEXT NOT NULL, since INTEGER NOT NULL, ended INTEGER,
  PRIMARY KEY(device, kind, since)) WITHOUT ROWID;
CREATE INDEX alerts_by_since ON alerts(since);
)sql";

// One alert in progress per device and kind: a second start of one that
// goes on is no new alert. Version 1 could leave duplicates after a restart;
// the later ones end where they began, so the log keeps the first.
constexpr const char* kOneOpenAlert = R"sql(
UPDATE alerts SET ended = since WHERE ended IS NULL AND EXISTS (
  SELECT 1 FROM alerts o WHERE o.device = alerts.device AND o.kind = alerts.kind
  AND o.ended IS NULL AND o.since < alerts.since);
CREATE UNIQUE INDEX alerts_open ON alerts(device, kind) WHERE ended IS NULL;
)sql";

// The farm's power per minute: the sum of the devices' minute means. Older
// files get it from the device rows they still hold (a row that moved is
// in both tables of its hour for a while: counted once).
constexpr const char* kFarmPower = R"sql(
ALTER TABLE farm_minute ADD COLUMN power REAL;
CREATE TEMP TABLE power_by_minute AS
  SELECT t, sum(power) AS power FROM (
    SELECT t, device, power FROM recent_even UNION
    SELECT t, device, power FROM recent_odd UNION
    SELECT t, device, power FROM device_minute)
  WHERE power IS NOT NULL GROUP BY t;
UPDATE farm_minute SET power = (SELECT p.power FROM power_by_minute p WHERE p.t = farm_minute.t);
DROP TABLE power_by_minute;
)sql";

// Messages to the phone, one row per message and channel, kept after they
// are sent or given up so that the alert log can say what became of them
// (notify/outbox.h); notify_alerts names the alerts each one tells of (many
// for a mass outage).
constexpr const char* kOutbox = R"sql(
CREATE TABLE IF NOT EXISTS notify_outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel TEXT NOT NULL, message TEXT NOT NULL, created INTEGER NOT NULL,
  state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, interrupted INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL, done INTEGER, error TEXT,
  event TEXT NOT NULL, kind TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS notify_outbox_queued ON notify_outbox(channel, id) WHERE state IN ('waiting', 'sending');
CREATE INDEX IF NOT EXISTS notify_outbox_by_done ON notify_outbox(done);
CREATE TABLE IF NOT EXISTS notify_alerts(
  device TEXT NOT NULL, kind TEXT NOT NULL, since INTEGER NOT NULL, message INTEGER NOT NULL,
  PRIMARY KEY(device, kind, since, message)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS notify_alerts_by_message ON notify_alerts(message);
)sql";

Error notOurs() { return Error::message("o arquivo não é um histórico do Corvane Monitor"); }

}  // namespace

Error prepareSchema(sql::Connection& db) {
    // Read before anything is written: a file of another program, or of a
    // newer agent, must stay as it is.
    auto version = db.queryInt("PRAGMA user_version");
    if (!version) return version.error();
    auto application = db.queryInt("PRAGMA application_id");
    if (!application) return application.error();
    auto objects = db.queryInt("SELECT count(*) FROM sqlite_schema");
    if (!objects) return objects.error();

    const bool fresh = *version == 0 && *application == 0 && *objects == 0;
    if (!fresh) {
        if (*application != kApplicationId) return notOurs();
        if (*version > kSchemaVersion) {
            return Error::message("o arquivo foi gravado por uma versão mais nova do Corvane Monitor");
        }
        if (*version < 1) return notOurs();
    }

    auto mode = db.prepare("PRAGMA journal_mode=WAL");
    if (!mode) return mode.error();
    auto row = mode->step();
    if (!row) return row.error();
    const bool wal = *row && mode->text(0) == "wal";
    mode->reset();
    if (!wal) return Error::message("o arquivo não pode ser usado no modo WAL");
    if (Error e = db.exec("PRAGMA synchronous=NORMAL")) return e;
    if (!fresh && *version == kSchemaVersion) return {};

    auto tx = sql::Transaction::begin(db);
    if (!tx) return tx.error();
    if (fresh) {
        if (Error e = db.exec(kCreate)) return e;
    }
    if (fresh || *version < 2) {
        if (Error e = db.exec(kOneOpenAlert)) return e;
    }
    if (fresh || *version < 3) {
        if (Error e = db.exec(kFarmPower)) return e;
    }
    if (fresh || *version < 4) {
        if (Error e = db.exec(kOutbox)) return e;
    }
    const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                              "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (Error e = db.exec(stamp.c_str())) return e;
    return tx->commit();
}

}  // namespace corvane::monitor::history
