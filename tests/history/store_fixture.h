// A history store in a temporary folder, and helpers to feed it polls and to
// look into its file with a connection of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "monitor/history/store.h"
#include "test_env.h"

namespace corvane::monitor::history {

inline constexpr std::int64_t T0 = 1'699'999'200;  // a quarter-hour boundary

// Options that keep failing cases quick.
inline StoreOptions quickOptions() {
    StoreOptions o;
    o.busyTimeout = std::chrono::milliseconds(50);
    o.retrySeconds = 60;
    o.maxPendingMinutes = 30;
    return o;
}

inline Sample reading(double hashrate, double chip = 70, double board = 60) {
    Sample s;
    s.online = true;
    s.hashrate = hashrate;
    s.temperatureChip = chip;
    s.temperatureBoard = board;
    s.fanRpmMean = 5000;
    s.powerWatts = 3000;
    return s;
}

// Readable failure messages.
inline void PrintTo(const DevicePoint& p, std::ostream* os) {
    *os << "{t=T0" << (p.t >= T0 ? "+" : "") << (p.t - T0) << " hashrate=" << p.hashrate.value_or(-1)
        << " chip=" << p.temperatureChip.value_or(-1) << " board=" << p.temperatureBoard.value_or(-1)
        << " fan=" << p.fanRpm.value_or(-1) << (p.online ? " online}" : " offline}");
}
inline void PrintTo(const FarmPoint& p, std::ostream* os) {
    *os << "{t=T0" << (p.t >= T0 ? "+" : "") << (p.t - T0) << " hashrate=" << p.hashrate.value_or(-1)
        << " devices=" << p.devices << " online=" << p.online << "}";
}
inline void PrintTo(const AlertEntry& e, std::ostream* os) {
    *os << "{" << e.device << " " << e.kind << " since=T0+" << (e.since - T0)
        << " ended=" << (e.ended ? "T0+" + std::to_string(*e.ended - T0) : "null") << "}";
}

// Runs `sql` on the file at `path` directly, as another program would.
inline void rawExec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir_ / "Corvane/history.sqlite3"; }

    std::unique_ptr<Store> open(StoreOptions options = quickOptions()) { return Store::open(path(), options); }

    // One poll at the middle of each of `count` minutes from `first`, each
    // minute flushed once it is complete.
    static void pollMinutes(Store& store, const std::string& device, std::int64_t first, int count,
                            const Sample& sample) {
        for (int i = 0; i < count; ++i) {
            const std::int64_t t = first + i * kMinute;
            store.record(device, t + 30, sample);
            ASSERT_FALSE(store.flush(t + kMinute + 5)) << store.status().text();
        }
    }

    // The first column of the first row of `sql`, through a read-only
    // connection of the test's own.
    std::int64_t rawInt(const std::string& sql) const {
        std::int64_t value = -1;
        rawQuery(sql, [&](sqlite3_stmt* st) { value = sqlite3_column_int64(st, 0); });
        return value;
    }
    std::string rawText(const std::string& sql) const {
        std::string value;
        rawQuery(sql, [&](sqlite3_stmt* st) {
            if (const auto* text = sqlite3_column_text(st, 0)) value = reinterpret_cast<const char*>(text);
        });
        return value;
    }

    corvane::testing::TempDir dir_;

private:
    template <class Read>
    void rawQuery(const std::string& sql, Read read) const {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
                read(st);
            } else {
                ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            }
            sqlite3_finalize(st);
        } else {
            ADD_FAILURE() << "cannot open " << path();
        }
        sqlite3_close(db);
    }
};

}  // namespace corvane::monitor::history
