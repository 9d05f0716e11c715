// history_bench DIR DEVICES DAYS RUNS WARMUP
//
// The history store of a large farm, each figure against a baseline taken in
// the same run, interleaved with it:
// - a minute's flush (one transaction with the move, roll-up and removal of
//   expired rows) after DEVICES devices were polled six times in the minute,
//   against the same rows inserted by a plain prepared statement into a
//   table ordered by time, in one transaction, in a file of its own with the
//   same settings;
// - deviceHistory(720 hours) and farmHistory(720 hours) on a file filled
//   with DAYS days of rows, against one bare SELECT of the same rows.
// The file is filled directly in the layout the store keeps (the tables of
// schema.h) at the start of an hour, as the store would have left it. RUNS timed minutes (and queries) follow WARMUP untimed ones.
// Prints "name value..." lines (times in ms: median and maximum; sizes in
// bytes) for the case script.
#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/history/history_json.h"
#include "monitor/history/schema.h"
#include "monitor/history/store.h"

namespace {

using namespace corvane::monitor::history;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01 00:00 UTC; the first timed minute

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "history_bench: %s\n", what.c_str());
    std::exit(1);
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of what runs between start() and stop(), kept per run:
// on a loaded machine the wall time includes waiting for a core, the CPU
// time does not.
struct Timing {
    std::vector<double> wall, cpu;
    Clock::time_point t0;
    double c0 = 0;
    void start() {
        c0 = threadCpuMs();
        t0 = Clock::now();
    }
    void stop(bool keep) {
        const double w = msSince(t0);
        const double c = threadCpuMs() - c0;
        if (!keep) return;
        wall.push_back(w);
        cpu.push_back(c);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Bytes this process has caused to be written to storage so far.
std::int64_t writtenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return 0;
}

std::string deviceKey(int d) {
    return "127." + std::to_string(d / 65536) + "." + std::to_string(d / 256 % 256) + "." + std::to_string(d % 256) +
           ":4028";
}

// Deterministic readings that vary like real ones.
struct Noise {
    std::uint64_t state = 88172645463325252ull;
    double next() {  // in [0, 1)
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close_v2(db_); }
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            die(sql + ": " + (message ? message : "?"));
        }
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db_));
        return st;
    }
    void runOnce(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db_));
        sqlite3_reset(st);
    }

private:
    sqlite3* db_ = nullptr;
};

void bindRow(sqlite3_stmt* st, int first, Noise& n) {
    sqlite3_bind_int(st, first, 1);
    sqlite3_bind_double(st, first + 1, 1.0e14 + n.next() * 1.0e13);
    sqlite3_bind_double(st, first + 2, 60 + n.next() * 20);
    sqlite3_bind_double(st, first + 3, 50 + n.next() * 15);
    sqlite3_bind_double(st, first + 4, 4800 + n.next() * 800);
    sqlite3_bind_int(st, first + 5, static_cast<int>(n.next() * 40));
    sqlite3_bind_int(st, first + 6, static_cast<int>(n.next() * 2));
    sqlite3_bind_double(st, first + 7, 3200 + n.next() * 100);
}

// Rows of every device from DAYS days back: quarter rows up to the first
// timed minute, minute rows for the 48 hours before it, and the farm's.
void fill(const std::string& path, int devices, int days) {
    Db db(path);
    db.exec("PRAGMA synchronous=OFF");
    Noise n;
    const std::int64_t quartersFrom = kStart - days * kDay;
    // An hour more than is kept, as the hourly removal finds it.
    const std::int64_t minutesFrom = kStart - kMinuteRetention - kHour;
    const std::string values = "online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power)";

    db.exec("BEGIN");
    sqlite3_stmt* dev = db.prepare("INSERT INTO devices(id, key) VALUES(?1, ?2)");
    for (int d = 1; d <= devices; ++d) {
        sqlite3_bind_int(dev, 1, d);
        const std::string key = deviceKey(d);
        sqlite3_bind_text(dev, 2, key.c_str(), -1, SQLITE_TRANSIENT);
        db.runOnce(dev);
    }
    sqlite3_finalize(dev);
    db.exec("COMMIT");

    // At the first timed minute (the start of an hour) the hour before is
    // in its recent table, and the hours before that have moved into blocks.
    const std::int64_t lastHour = kStart - kSlotPeriod;
    const std::string recentTable = (lastHour / kSlotPeriod) % 2 == 0 ? "recent_even" : "recent_odd";
    struct Blocks {
        const char* name;
        std::int64_t from, step;
    };
    for (const Blocks& table : {Blocks{"device_quarter", floorTo(quartersFrom, kSlotPeriod), kQuarter},
                                Blocks{"device_minute", minutesFrom, kMinute}}) {
        sqlite3_stmt* ins = db.prepare(std::string("INSERT INTO ") + table.name + "(hour, slot, device, t, " + values +
                                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        for (std::int64_t hour = table.from; hour < lastHour; hour += kSlotPeriod) {
            db.exec("BEGIN");
            for (int slot = 0; slot < kSlots; ++slot) {
                for (int d = slot == 0 ? kSlots : slot; d <= devices; d += kSlots) {
                    for (std::int64_t t = hour; t < hour + kSlotPeriod; t += table.step) {
                        sqlite3_bind_int64(ins, 1, hour);
                        sqlite3_bind_int(ins, 2, slot);
                        sqlite3_bind_int(ins, 3, d);
                        sqlite3_bind_int64(ins, 4, t);
                        bindRow(ins, 5, n);
                        db.runOnce(ins);
                    }
                }
            }
            db.exec("COMMIT");
        }
        sqlite3_finalize(ins);
    }
    sqlite3_stmt* recent = db.prepare("INSERT INTO " + recentTable + "(t, slot, device, " + values +
                                      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    db.exec("BEGIN");
    for (std::int64_t t = lastHour; t < kStart; t += kMinute) {
        for (int slot = 0; slot < kSlots; ++slot) {
            for (int d = slot == 0 ? kSlots : slot; d <= devices; d += kSlots) {
                sqlite3_bind_int64(recent, 1, t);
                sqlite3_bind_int(recent, 2, slot);
                sqlite3_bind_int(recent, 3, d);
                bindRow(recent, 4, n);
                db.runOnce(recent);
            }
        }
    }
    db.exec("COMMIT");
    sqlite3_finalize(recent);
    struct Table {
        const char* name;
        std::int64_t from, step;
    };
    for (const Table& table : {Table{"farm_quarter", quartersFrom, kQuarter}, Table{"farm_minute", minutesFrom, kMinute}}) {
        db.exec("BEGIN");
        sqlite3_stmt* ins = db.prepare(std::string("INSERT INTO ") + table.name +
                                       "(t, hashrate, devices, online) VALUES(?1, ?2, ?3, ?3)");
        for (std::int64_t t = table.from; t < kStart; t += table.step) {
            sqlite3_bind_int64(ins, 1, t);
            sqlite3_bind_double(ins, 2, devices * 1.05e14);
            sqlite3_bind_int(ins, 3, devices);
            db.runOnce(ins);
        }
        sqlite3_finalize(ins);
        db.exec("COMMIT");
    }
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The fill leaves a gigabyte of dirty pages; writing them out now keeps
    // the kernel's write-back throttling out of the timed minutes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync " + path);
    ::close(fd);
}

Sample poll(Noise& n, std::int64_t accepted) {
    Sample s;
    s.online = true;
    s.hashrate = 1.0e14 + n.next() * 1.0e13;
    s.temperatureChip = 60 + n.next() * 20;
    s.temperatureBoard = 50 + n.next() * 15;
    s.fanRpmMean = 4800 + n.next() * 800;
    s.acceptedTotal = accepted;
    s.rejectedTotal = accepted / 200;
    s.powerWatts = 3200 + n.next() * 100;
    return s;
}

// Steps through every row of `st`, reading the point columns, as the store's
// query does; returns the number of rows.
std::size_t drain(sqlite3_stmt* st) {
    std::size_t rows = 0;
    double sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sink += static_cast<double>(sqlite3_column_int64(st, 0));
        for (int c = 1; c < sqlite3_column_count(st); ++c) sink += sqlite3_column_double(st, c);
        ++rows;
    }
    sqlite3_reset(st);
    if (sink == 0.5) std::puts("");  // keeps the reads
    return rows;
}

// "<name>_wall <median> <max>" and "<name>_cpu <median> <max>", in ms.
void report(const char* name, const Timing& t) {
    std::printf("%s_wall %.2f %.2f\n%s_cpu %.2f %.2f\n", name, median(t.wall), maxOf(t.wall), name, median(t.cpu),
                maxOf(t.cpu));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) die("usage: history_bench DIR DEVICES DAYS RUNS WARMUP");
    const std::string dir = argv[1];
    const int devices = std::atoi(argv[2]);
    const int days = std::atoi(argv[3]);
    const int runs = std::atoi(argv[4]);
    const int warmup = std::atoi(argv[5]);
    if (devices < 1 || days < 3 || runs < 1 || warmup < 0) die("bad arguments");
    const std::string path = dir + "/history.sqlite3";

    {
        auto store = Store::open(path);
        if (store->status()) die(store->status().text());
    }
    auto t0 = Clock::now();
    fill(path, devices, days);
    std::printf("fill_ms %.0f\n", msSince(t0));
    // The baseline's own file beside it, with the store's settings, so that
    // each side pays for its own checkpoints.
    Db plain(dir + "/plain.sqlite3");
    plain.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8192");
    plain.exec("CREATE TABLE bench_plain(t INTEGER NOT NULL, device INTEGER NOT NULL, online INTEGER NOT NULL, "
               "hashrate REAL, temp_chip REAL, temp_board REAL, fan_rpm REAL, accepted INTEGER, rejected INTEGER, "
               "power REAL, PRIMARY KEY(t, device)) WITHOUT ROWID");

    std::vector<std::string> keys;
    for (int d = 1; d <= devices; ++d) keys.push_back(deviceKey(d));

    // --- Minutes ---
    auto store = Store::open(path);
    if (store->status()) die(store->status().text());
    sqlite3_stmt* plainInsert = plain.prepare(
        "INSERT INTO bench_plain(t, device, online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, "
        "power) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Noise n;
    Timing record, plainMinute, flush;
    std::vector<double> writes;
    std::int64_t accepted = 0;
    for (int m = 0; m < warmup + runs; ++m) {
        const bool keep = m >= warmup;
        const std::int64_t minute = kStart + m * kMinute;
        record.start();
        for (int p = 0; p < 6; ++p) {
            ++accepted;
            for (int d = 0; d < devices; ++d) store->record(keys[d], minute + 5 + p * 10, poll(n, accepted * 3 + d));
        }
        record.stop(keep);

        plainMinute.start();
        plain.exec("BEGIN");
        for (int d = 1; d <= devices; ++d) {
            sqlite3_bind_int64(plainInsert, 1, minute);
            sqlite3_bind_int(plainInsert, 2, d);
            bindRow(plainInsert, 3, n);
            plain.runOnce(plainInsert);
        }
        plain.exec("COMMIT");
        plainMinute.stop(keep);

        const std::int64_t before = writtenBytes();
        flush.start();
        if (auto e = store->flush(minute + kMinute + 3)) die(e.text());
        flush.stop(keep);
        if (keep) writes.push_back(static_cast<double>(writtenBytes() - before));
    }
    sqlite3_finalize(plainInsert);
    report("flush", flush);
    report("plain_insert", plainMinute);
    std::printf("record_ns %.0f\nflush_written_bytes %.0f\n", median(record.cpu) * 1e6 / (6.0 * devices),
                median(writes));

    // --- Queries over 720 hours ---
    const std::int64_t now = kStart + (warmup + runs) * kMinute;
    const Window w = windowFor(720, now);
    Db bare(path);
    // Recent rows lie from the hour before the first timed minute on.
    // The same rows by the same paths in one statement: quarter and minute
    // rows run by run (hour by hour), recent rows minute by minute from the
    // hour before the first timed minute.
    const std::string point = "SELECT b.t, b.hashrate, b.temp_chip, b.temp_board, b.fan_rpm, b.online FROM ";
    sqlite3_stmt* bareDevice = bare.prepare(
        "WITH RECURSIVE qh(v) AS (SELECT ?6 UNION ALL SELECT v + 3600 FROM qh WHERE v + 3600 < ?3), "
        "mh(v) AS (SELECT ?7 UNION ALL SELECT v + 3600 FROM mh WHERE v + 3600 < ?5), "
        "m(t) AS (SELECT ?5 UNION ALL SELECT t + 60 FROM m WHERE t + 60 <= ?4) " +
        point + "qh JOIN device_quarter b ON b.hour = qh.v AND b.slot = ?8 AND b.device = ?1 AND b.t >= ?2 AND b.t < ?3 "
        "UNION ALL " + point + "mh JOIN device_minute b ON b.hour = mh.v AND b.slot = ?8 AND b.device = ?1 AND b.t >= ?3 AND b.t < ?5 "
        "UNION ALL " + point + "m JOIN recent_even b ON b.t = m.t AND b.slot = ?8 AND b.device = ?1 "
        "UNION ALL " + point + "m JOIN recent_odd b ON b.t = m.t AND b.slot = ?8 AND b.device = ?1");
    sqlite3_stmt* bareFarm = bare.prepare(
        "SELECT t, hashrate, devices, online FROM farm_quarter WHERE t >= ?1 AND t < ?2 UNION ALL "
        "SELECT t, hashrate, devices, online FROM farm_minute WHERE t >= ?2 AND t <= ?3");
    Timing bareDeviceQuery, deviceQuery, json, bareFarmQuery, farmQuery;
    std::size_t points = 0, farmPoints = 0, jsonBytes = 0;
    for (int i = 0; i < warmup + runs; ++i) {
        const bool keep = i >= warmup;
        // Devices spread over the file, a different one for each side, so
        // that neither finds the other's pages cached.
        const int d = 1 + static_cast<int>((static_cast<std::int64_t>(i) * 7919) % devices);
        const int e = 1 + static_cast<int>((static_cast<std::int64_t>(i) * 7919 + devices / 2) % devices);

        bareDeviceQuery.start();
        sqlite3_bind_int(bareDevice, 1, d);
        sqlite3_bind_int64(bareDevice, 2, w.quartersFrom);
        sqlite3_bind_int64(bareDevice, 3, w.minutesFrom);
        sqlite3_bind_int64(bareDevice, 4, w.to);
        sqlite3_bind_int64(bareDevice, 5, kStart - kSlotPeriod);
        sqlite3_bind_int64(bareDevice, 6, floorTo(w.quartersFrom, kSlotPeriod));
        sqlite3_bind_int64(bareDevice, 7, floorTo(w.minutesFrom, kSlotPeriod));
        sqlite3_bind_int(bareDevice, 8, d % kSlots);
        const std::size_t bareRows = drain(bareDevice);
        bareDeviceQuery.stop(keep);

        deviceQuery.start();
        auto history = store->deviceHistory(keys[e - 1], 720, now);
        deviceQuery.stop(keep);
        if (!history) die(history.error().text());
        if (history->size() != bareRows) die("the store and the bare SELECT disagree on the number of points");
        json.start();
        const std::string text = devicePointsJson(*history);
        json.stop(keep);

        bareFarmQuery.start();
        sqlite3_bind_int64(bareFarm, 1, w.quartersFrom);
        sqlite3_bind_int64(bareFarm, 2, w.minutesFrom);
        sqlite3_bind_int64(bareFarm, 3, w.to);
        const std::size_t bareFarmRows = drain(bareFarm);
        bareFarmQuery.stop(keep);

        farmQuery.start();
        auto farm = store->farmHistory(720, now);
        farmQuery.stop(keep);
        if (!farm) die(farm.error().text());
        if (farm->size() != bareFarmRows) die("farm: the store and the bare SELECT disagree on the number of points");

        points = history->size();
        farmPoints = farm->size();
        jsonBytes = text.size();
    }
    sqlite3_finalize(bareDevice);
    sqlite3_finalize(bareFarm);
    report("device_query", deviceQuery);
    report("bare_device_select", bareDeviceQuery);
    report("device_json", json);
    report("farm_query", farmQuery);
    report("bare_farm_select", bareFarmQuery);
    std::printf("device_points %zu\njson_bytes %zu\nfarm_points %zu\n", points, jsonBytes, farmPoints);

    std::ifstream size(path, std::ios::ate | std::ios::binary);
    std::printf("file_bytes %lld\n", static_cast<long long>(size.tellg()));
    return 0;
}
