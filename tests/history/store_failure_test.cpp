// History files the store cannot use: corrupt, not ours, newer, locked by
// another program, on a full disk. The store goes on in memory, says why,
// tries again later, and never changes or removes the user's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "monitor/history/store.h"
#include "store_fixture.h"
#include "test_env.h"
#include "tmpfs_mount.h"

namespace corvane::monitor::history {
namespace {

using corvane::testing::readFile;
using corvane::testing::TmpfsMount;
using corvane::testing::writeFile;

// Status and flush errors are compared as whole strings, this prefix plus a reason, so a change of
// wording in the store has to be made here too. Failed queries carry a different prefix.
constexpr const char* kNotKept = "histórico não está sendo gravado: ";

// A history file as the store leaves it after two minutes of one device.
void makeHistory(const std::string& path) {
    auto store = Store::open(path, quickOptions());
    // The polls fall at T0 + 30 s and T0 + 90 s, and the flush at T0 + 125 s comes after both
    // minutes have ended. The store closes when this function returns, so callers can read or edit
    // the file at once.
    for (int i = 0; i < 2; ++i) store->record("a", T0 + i * kMinute + 30, reading(1e12));
    ASSERT_FALSE(store->flush(T0 + 2 * kMinute + 5)) << store->status().text();
}

TEST_F(StoreTest, LeavesAFileItCannotUseByteForByteAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"not a database at all", [](const std::string& p) { writeFile(p, std::string(8192, 'x')); },
         "o arquivo está corrompido"},
        {"a history whose first page was overwritten",
         [](const std::string& p) {
             makeHistory(p);
             std::string bytes = readFile(p);
             // SQLite's file header takes the first 100 bytes and stays intact, so only the page
             // content behind it is damaged. The size check keeps bytes 100 to 599 inside the
             // string, and the replacement leaves the length as it was.
             ASSERT_GT(bytes.size(), 600u);
             bytes.replace(100, 500, std::string(500, '\xff'));
             writeFile(p, bytes);
         },
         "o arquivo está corrompido"},
        {"another program's database",
         [](const std::string& p) { rawExec(p, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('mine')"); },
         "o arquivo não é um histórico do Corvane Monitor"},
        {"a history of a newer agent",
         [](const std::string& p) {
             makeHistory(p);
             // Far above the 3 that the store itself writes.
             rawExec(p, "PRAGMA user_version=99");
         },
         "o arquivo foi gravado por uma versão mais nova do Corvane Monitor"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ / ("case" + std::to_string(++n));
        corvane::testing::makeDirs(folder);
        const std::string file = folder + "/history.sqlite3";
        c.make(file);
        // Taken before the store opens the file, so a change made by opening alone would show as
        // well.
        const std::string before = readFile(file);

        // Opening hands back a store even when the file is unusable; the reason is found in its
        // status.
        auto store = Store::open(file, quickOptions());
        EXPECT_EQ(store->status().text(), std::string(kNotKept) + c.reason);

        store->record("a", T0 + 10 * kMinute, reading(1e12));
        store->recordAlertStart("a", "offline", T0 + 10 * kMinute);
        EXPECT_EQ(store->flush(T0 + 11 * kMinute).text(), std::string(kNotKept) + c.reason);
        // Once the retry interval has passed it looks again, and still finds
        // the file unusable.
        EXPECT_EQ(store->flush(T0 + 20 * kMinute).text(), std::string(kNotKept) + c.reason);

        // Device history fails here with an error rather than an empty list, while the alert log
        // below is answered from memory.
        auto points = store->deviceHistory("a", 1, T0 + 20 * kMinute);
        ASSERT_FALSE(points);
        EXPECT_EQ(points.error().text(), std::string("histórico indisponível: ") + c.reason);
        // The alert log still shows what happened since the agent started.
        auto log = store->alertLog(10, T0 + 20 * kMinute);
        ASSERT_TRUE(log) << log.error().text();
        EXPECT_EQ(log->size(), 1u);

        // The store is destroyed first, so that anything it might write on closing is part of the
        // comparison. Comparing inside EXPECT_TRUE keeps the raw bytes out of a failure message.
        store.reset();
        EXPECT_TRUE(readFile(file) == before) << "the file was changed";
    }
}

// Another program's connection to the history file.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    // Closing the connection rolls back its open transaction and so releases the lock.
    ~OtherProgram() { sqlite3_close(db_); }
    void exec(const char* sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(StoreTest, WaitsForAFileLockedByAnotherProgramAndWritesWhatCameMeanwhile) {
    struct Case {
        const char* name;
        const char* lock;
        bool readable;  // whether queries still work while it is held
    };
    // The history is in WAL mode, where a write transaction shuts out other writers but not
    // readers. Exclusive locking mode shuts out both, so only the second case can still answer
    // queries.
    const Case cases[] = {
        {"the whole file held", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM devices",
         false},
        {"a write transaction held", "BEGIN IMMEDIATE", true},
    };
    const std::string locked = std::string(kNotKept) + "o arquivo está bloqueado por outro programa";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ / ("case" + std::to_string(++n));
        corvane::testing::makeDirs(folder);
        const std::string file = folder + "/history.sqlite3";
        makeHistory(file);

        auto other = std::make_unique<OtherProgram>(file);
        other->exec(c.lock);
        StoreOptions options = quickOptions();
        // One less than the minutes recorded below, so the oldest has to give way.
        options.maxPendingMinutes = 2;
        auto store = Store::open(file, options);
        // Three minutes come in while the lock is held; two are kept in memory.
        std::int64_t now = T0 + 10 * kMinute;
        // Minutes start at T0 + 600, 660 and 720 s and are flushed 65 s after their start, the
        // last at T0 + 785 s. The loop leaves now at T0 + 780 s.
        for (int i = 0; i < 3; ++i, now += kMinute) {
            store->record("a", now + 30, reading((i + 1) * 1e12));
            EXPECT_EQ(store->flush(now + kMinute + 5).text(), locked);
        }
        EXPECT_EQ(store->status().text(), locked);
        EXPECT_EQ(static_cast<bool>(store->deviceHistory("a", 1, now)), c.readable);

        other.reset();
        // Within the retry interval the store does not look again.
        EXPECT_EQ(store->flush(now + 10).text(), locked);
        // This is T0 + 901 s, more than the 60 s retry interval after both the last locked flush
        // (785 s) and the one just above (790 s).
        ASSERT_FALSE(store->flush(now + 61 + 60)) << store->status().text();
        EXPECT_FALSE(store->status());

        auto points = store->deviceHistory("a", 1, now);
        ASSERT_TRUE(points) << points.error().text();
        std::vector<std::optional<double>> hashrates;
        for (const DevicePoint& p : *points) {
            // Leaves out the two minutes written by makeHistory. Of the three that came during the
            // lock, 1e12 was dropped and 2e12 and 3e12 were kept.
            if (p.t >= T0 + 10 * kMinute) hashrates.push_back(p.hashrate);
        }
        EXPECT_EQ(hashrates, (std::vector<std::optional<double>>{2e12, 3e12}));
    }
}

// Writes to `path` until the disk is full.
void fillDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // A short write still returns a positive count, so the loop goes on until not a single byte
    // fits.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

TEST_F(StoreTest, GoesOnAfterAFullDiskHasRoomAgain) {
    const std::string disk = dir_ / "disk";
    corvane::testing::makeDirs(disk);
    const TmpfsMount mount(disk, "size=2m,mode=0755");
    if (!mount.problem().empty()) GTEST_SKIP() << mount.problem();

    const std::string file = disk + "/Corvane/history.sqlite3";
    makeHistory(file);
    auto store = Store::open(file, quickOptions());
    // The store must be open and working before the disk fills, so that the failure comes from the
    // flush and not from opening.
    ASSERT_FALSE(store->status()) << store->status().text();
    fillDisk(disk + "/filler");

    // Enough new devices that the minute needs new pages.
    const std::int64_t minute = T0 + 10 * kMinute;
    for (int d = 0; d < 3000; ++d) store->record("127.0.5." + std::to_string(d) + ":4028", minute + 30, reading(1e12));
    const std::string full = std::string(kNotKept) + "o disco está cheio";
    EXPECT_EQ(store->flush(minute + kMinute + 5).text(), full);
    EXPECT_EQ(store->status().text(), full);
    EXPECT_TRUE(store->status().is(std::errc::no_space_on_device));
    // Rows written before the disk filled can still be read.
    auto earlier = store->deviceHistory("a", 1, T0 + 2 * kMinute);
    ASSERT_TRUE(earlier) << earlier.error().text();
    EXPECT_EQ(earlier->size(), 2u);

    ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
    // Exactly 60 s after the failed flush, which already counts as the retry interval having
    // passed.
    ASSERT_FALSE(store->flush(minute + kMinute + 5 + 60)) << store->status().text();
    auto farm = store->farmHistory(1, minute + kMinute);
    ASSERT_TRUE(farm) << farm.error().text();
    ASSERT_FALSE(farm->empty());
    EXPECT_EQ(farm->back().t, minute);
    // All 3000 devices are counted, so the minute that failed was held in memory whole and written
    // again in full.
    EXPECT_EQ(farm->back().devices, 3000);
}

TEST_F(StoreTest, SaysWhenItsFolderCannotBeMade) {
    writeFile(dir_ / "Corvane", "a file where the folder should be");
    auto store = open();
    EXPECT_EQ(store->status().text(), std::string(kNotKept) + "não foi possível criar a pasta " + (dir_ / "Corvane"));
    store->record("a", T0 + 30, reading(1e12));
    // A flush result that tests true is an error; the minute from T0 is complete at T0 + 60 s but
    // has nowhere to go.
    EXPECT_TRUE(store->flush(T0 + 65));
    EXPECT_EQ(readFile(dir_ / "Corvane"), "a file where the folder should be");
}

}  // namespace
}  // namespace corvane::monitor::history
