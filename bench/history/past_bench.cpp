// past_bench DIR DEVICES HOURS
//
// The first poll cycle after a restart of a large farm: every device's
// first readings ask for its past hashrate (HOURS hours of minute rows in
// the history, 24 for firmwares that state no expected hashrate, the last
// quarter hour for the others), which restores its hashrate rule. Two ways,
// in the same run, each with a fleet of its own:
// - full: the read and the restore on the recording thread, as each first
//   reading comes, the read by the store's query of a device's whole points
//   (deviceHistory of 1 or 24 hours), as the agent did before (the
//   baseline);
// - inline: the same with the recorder's own read (the hashrate column of
//   the quarter hour or the day), which times the read alone;
// - beside: the recording thread only asks; the recorder's reader thread
//   reads and restores.
// For each: the recording thread's time for the whole cycle of first
// readings (wall, CPU and the slowest record()), and when every past was
// restored. Prints "name value" lines for the case script.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "monitor/history/schema.h"
#include "monitor/history/store.h"

namespace {

using namespace corvane::monitor;
using namespace corvane::monitor::history;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01 00:00 UTC, the restart

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "past_bench: %s\n", what.c_str());
    std::exit(1);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string deviceKey(int d) {
    return "127." + std::to_string(d / 65536) + "." + std::to_string(d / 256 % 256) + "." + std::to_string(d % 256) +
           ":4028";
}

struct Noise {
    std::uint64_t state = 88172645463325252ull;
    double next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) die(sql + ": " + (message ? message : "?"));
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db));
    return st;
}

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

void step(sqlite3* db, sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
}

// Minute rows of every device for HOURS hours before the restart, in the
// store's layout: the last hour in its recent table, the hours before it
// moved into blocks.
void fill(const std::string& path, int devices, int hours) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open " + path);
    exec(db, "PRAGMA synchronous=OFF");
    Noise n;
    exec(db, "BEGIN");
    sqlite3_stmt* dev = prepare(db, "INSERT INTO devices(id, key) VALUES(?1, ?2)");
    for (int d = 1; d <= devices; ++d) {
        const std::string key = deviceKey(d);
        sqlite3_bind_int(dev, 1, d);
        sqlite3_bind_text(dev, 2, key.c_str(), -1, SQLITE_TRANSIENT);
        step(db, dev);
    }
    sqlite3_finalize(dev);
    exec(db, "COMMIT");
    const std::string values = "online, hashrate, temp_chip, temp_board, fan_rpm, accepted, rejected, power)";
    const std::int64_t lastHour = kStart - kSlotPeriod;
    sqlite3_stmt* ins = prepare(db, "INSERT INTO device_minute(hour, slot, device, t, " + values +
                                        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    for (std::int64_t hour = kStart - hours * kSlotPeriod; hour < lastHour; hour += kSlotPeriod) {
        exec(db, "BEGIN");
        for (int slot = 0; slot < kSlots; ++slot) {
            for (int d = slot == 0 ? kSlots : slot; d <= devices; d += kSlots) {
                for (std::int64_t t = hour; t < hour + kSlotPeriod; t += kMinute) {
                    sqlite3_bind_int64(ins, 1, hour);
                    sqlite3_bind_int(ins, 2, slot);
                    sqlite3_bind_int(ins, 3, d);
                    sqlite3_bind_int64(ins, 4, t);
                    bindRow(ins, 5, n);
                    step(db, ins);
                }
            }
        }
        exec(db, "COMMIT");
    }
    sqlite3_finalize(ins);
    const std::string recent = (lastHour / kSlotPeriod) % 2 == 0 ? "recent_even" : "recent_odd";
    sqlite3_stmt* rec = prepare(db, "INSERT INTO " + recent + "(t, slot, device, " + values +
                                        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    exec(db, "BEGIN");
    for (std::int64_t t = lastHour; t < kStart; t += kMinute) {
        for (int slot = 0; slot < kSlots; ++slot) {
            for (int d = slot == 0 ? kSlots : slot; d <= devices; d += kSlots) {
                sqlite3_bind_int64(rec, 1, t);
                sqlite3_bind_int(rec, 2, slot);
                sqlite3_bind_int(rec, 3, d);
                bindRow(rec, 4, n);
                step(db, rec);
            }
        }
    }
    exec(db, "COMMIT");
    sqlite3_finalize(rec);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close_v2(db);
}

poll::PollResult firstReadings(const std::string& id, bool stated) {
    poll::PollResult result;
    result.id = id;
    result.at = fleet::WallClock::time_point(std::chrono::seconds(kStart + 5));
    miners::Snapshot s;
    s.hashrate = 1.0e14;
    s.uptimeSeconds = 86400;
    if (stated) s.hashrateExpected = 1.05e14;
    result.snapshot = std::move(s);
    return result;
}

struct Cycle {
    double wall = 0, cpu = 0, slowest = 0, restored = 0;
};

// One cycle of first readings on this thread; `waiting` tells how many
// pasts are still to be restored.
template <class Waiting>
Cycle run(fleet::Fleet& fleet, const std::vector<std::string>& keys, bool stated, Waiting waiting) {
    Cycle c;
    const double c0 = threadCpuMs();
    const auto t0 = Clock::now();
    for (const std::string& key : keys) {
        const auto r0 = Clock::now();
        fleet.record(firstReadings(key, stated));
        c.slowest = std::max(c.slowest, msSince(r0));
    }
    c.wall = msSince(t0);
    c.cpu = threadCpuMs() - c0;
    while (waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.restored = msSince(t0);
    return c;
}

void report(const char* name, const Cycle& c) {
    std::printf("%s_wall %.1f\n%s_cpu %.1f\n%s_slowest %.3f\n%s_restored %.1f\n", name, c.wall, name, c.cpu, name,
                c.slowest, name, c.restored);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: past_bench DIR DEVICES HOURS");
    const std::string dir = argv[1];
    const int devices = std::atoi(argv[2]);
    const int hours = std::atoi(argv[3]);
    if (devices < 1 || hours < 2) die("bad arguments");
    const std::string path = dir + "/history.sqlite3";
    {
        auto store = Store::open(path);
        if (store->status()) die(store->status().text());
    }
    const auto f0 = Clock::now();
    fill(path, devices, hours);
    std::printf("fill_ms %.0f\n", msSince(f0));

    std::vector<fleet::Device> list;
    std::vector<std::string> keys;
    for (int d = 1; d <= devices; ++d) {
        keys.push_back(deviceKey(d));
        auto endpoint = fleet::parseDeviceId(keys.back());
        if (!endpoint) die(endpoint.error().text());
        list.push_back(fleet::Device{*endpoint, std::to_string(d), ""});
    }

    for (const bool stated : {false, true}) {
        const char* which = stated ? "quarter" : "day";
        // Beside first: the file's pages are as warm for it as for the
        // inline cycle after it, or colder.
        {
            Recorder recorder(Store::open(path), std::chrono::seconds(5));
            fleet::Fleet fleet;
            fleet.setDevices(list);
            recorder.answerPastWith([&](const std::string& id, bool s, const fleet::Fleet::PastMinutes& minutes) {
                fleet.restoreHashrate(id, s, minutes);
            });
            fleet.setPastHashrate([&](const std::string& id, bool s, fleet::WallClock::time_point at) {
                recorder.askPastHashrate(id, s, at);
            });
            report((std::string("beside_") + which).c_str(),
                   run(fleet, keys, stated, [&] { return recorder.pastWaiting(); }));
        }
        {
            auto store = Store::open(path);
            fleet::Fleet fleet;
            fleet.setDevices(list);
            fleet.setPastHashrate([&](const std::string& id, bool s, fleet::WallClock::time_point at) {
                const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
                const auto points = store->deviceHistory(id, s ? 1 : 24, now);
                fleet::Fleet::PastMinutes past;
                for (const DevicePoint& p : *points) {
                    if (p.online && p.hashrate && p.t < now - now % kMinute) {
                        past.emplace_back(fleet::WallClock::time_point(std::chrono::seconds(p.t)), *p.hashrate);
                    }
                }
                fleet.restoreHashrate(id, s, past);
            });
            report((std::string("full_") + which).c_str(), run(fleet, keys, stated, [] { return 0; }));
        }
        {
            Recorder recorder(Store::open(path), std::chrono::seconds(5));
            fleet::Fleet fleet;
            fleet.setDevices(list);
            std::size_t minutes = 0;
            fleet.setPastHashrate([&](const std::string& id, bool s, fleet::WallClock::time_point at) {
                const auto past = recorder.pastHashrate(id, s, at);
                minutes += past.size();
                fleet.restoreHashrate(id, s, past);
            });
            report((std::string("inline_") + which).c_str(), run(fleet, keys, stated, [] { return 0; }));
            std::printf("inline_%s_minutes %zu\n", which, minutes);
        }
    }
    return 0;
}
