// The store on a real file in a temporary folder: minute rows and their
// roll-up into quarter hours, the farm's series, queries across both, the
// retention, a restart, the alert log, and queries while minutes are written.
#include "monitor/history/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "eventually.h"
#include "store_fixture.h"

namespace corvane::monitor::history {
namespace {

constexpr double TH = 1e12;

// Device "a": 100 + i TH/s in minute i, its chip at 80 °C in minute 7,
// offline in minute 14; its accepted total grows by 10 a minute and starts
// again from 3 in minute 5 (a miner restart). Device "b": 50 TH/s throughout.
void pollTwoDevices(Store& store, int minutes) {
    for (int i = 0; i < minutes; ++i) {
        const std::int64_t t = T0 + i * kMinute;
        Sample a = reading((100 + i) * TH, i == 7 ? 80 : 65, 55);
        a.acceptedTotal = i < 5 ? 1000 + 10 * i : 3 + 10 * (i - 5);
        a.rejectedTotal = 0;
        if (i == 14) a = Sample{};
        store.record("a", t + 20, a);
        store.record("b", t + 25, reading(50 * TH, 60, 50));
        ASSERT_FALSE(store.flush(t + kMinute + 3)) << store.status().text();
    }
}

TEST_F(StoreTest, KeepsMinuteRowsOfEveryDeviceAndTheFarm) {
    auto store = open();
    ASSERT_FALSE(store->status()) << store->status().text();
    pollTwoDevices(*store, 45);
    const std::int64_t now = T0 + 45 * kMinute;

    // Rows still in the time-ordered table and rows already moved to the
    // per-device one make one series.
    auto a = store->deviceHistory("a", 1, now);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->size(), 45u);
    for (int i = 0; i < 45; ++i) {
        SCOPED_TRACE(i);
        const DevicePoint& p = (*a)[i];
        EXPECT_EQ(p.t, T0 + i * kMinute);
        EXPECT_EQ(p.online, i != 14);
        if (i == 14) {
            DevicePoint nothingKnown;
            nothingKnown.t = p.t;
            EXPECT_EQ(p, nothingKnown);
        } else {
            EXPECT_EQ(p.hashrate, (100 + i) * TH);
            EXPECT_EQ(p.temperatureChip, i == 7 ? 80 : 65);
            EXPECT_EQ(p.temperatureBoard, 55);
            EXPECT_EQ(p.fanRpm, 5000);
        }
    }

    auto farm = store->farmHistory(1, now);
    ASSERT_TRUE(farm) << farm.error().text();
    ASSERT_EQ(farm->size(), 45u);
    EXPECT_EQ((*farm)[3], (FarmPoint{.t = T0 + 3 * kMinute, .hashrate = 153 * TH, .devices = 2, .online = 2}));
    EXPECT_EQ((*farm)[14], (FarmPoint{.t = T0 + 14 * kMinute, .hashrate = 50 * TH, .devices = 2, .online = 1}));

    auto unknown = store->deviceHistory("never-polled:4028", 1, now);
    ASSERT_TRUE(unknown) << unknown.error().text();
    EXPECT_TRUE(unknown->empty());
}

TEST_F(StoreTest, RollsMinutesUpIntoQuarterHours) {
    auto store = open();
    // A device's rows of an hour are rolled up during the next hour.
    pollTwoDevices(*store, 75);

    // Two days later only the quarter rows of that time are answered.
    const std::int64_t now = T0 + 50 * kHour;
    auto a = store->deviceHistory("a", 51, now);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->size(), 4u);
    // Minutes 0-13 hashed (100..113 TH/s), minute 14 was offline and is the
    // quarter's last: the mean leaves the unknown minute out, and the quarter
    // counts as offline.
    EXPECT_EQ((*a)[0].t, T0);
    EXPECT_DOUBLE_EQ(*(*a)[0].hashrate, 106.5 * TH);
    EXPECT_EQ((*a)[0].temperatureChip, 80);
    EXPECT_EQ((*a)[0].temperatureBoard, 55);
    EXPECT_EQ((*a)[0].fanRpm, 5000);
    EXPECT_FALSE((*a)[0].online);
    EXPECT_EQ((*a)[1].t, T0 + kQuarter);
    EXPECT_DOUBLE_EQ(*(*a)[1].hashrate, 122 * TH);
    EXPECT_EQ((*a)[1].temperatureChip, 65);
    EXPECT_TRUE((*a)[1].online);
    EXPECT_EQ((*a)[3].t, T0 + 3 * kQuarter);

    // Shares: 4 minutes of +10, the restart's +3, 8 more of +10; the first
    // minute had nothing to compare with and minute 14 no total.
    EXPECT_EQ(rawInt("SELECT accepted FROM device_quarter WHERE t = " + std::to_string(T0) +
                     " AND device = (SELECT id FROM devices WHERE key = 'a')"),
              123);

    auto farm = store->farmHistory(51, now);
    ASSERT_TRUE(farm) << farm.error().text();
    ASSERT_EQ(farm->size(), 4u);
    // The mean of the minute sums (150..163 TH/s, then 50 in minute 14), and
    // the counts of the quarter's last minute.
    EXPECT_EQ((*farm)[0].t, T0);
    EXPECT_DOUBLE_EQ(*(*farm)[0].hashrate, 2241.0 / 15 * TH);
    EXPECT_EQ((*farm)[0].devices, 2);
    EXPECT_EQ((*farm)[0].online, 1);
    EXPECT_EQ((*farm)[1].online, 2);
}

TEST_F(StoreTest, AnswersQuarterRowsBeforeTheMinuteRowsWithoutOverlap) {
    auto store = open();
    const Sample s = reading(10 * TH);
    pollMinutes(*store, "a", T0, 60, s);
    const std::int64_t now = T0 + 48 * kHour + 30 * kMinute;
    pollMinutes(*store, "a", now - 10 * kMinute, 10, s);

    // Minute rows are answered from a quarter-hour boundary 48 hours back
    // (T0 + 30 min); the quarter rows before it cover the time up to there.
    const std::int64_t minutesFrom = T0 + 2 * kQuarter;
    for (auto hours : {49, 2160}) {
        SCOPED_TRACE(hours);
        auto points = store->deviceHistory("a", hours, now);
        ASSERT_TRUE(points) << points.error().text();
        std::vector<std::int64_t> times;
        for (const DevicePoint& p : *points) times.push_back(p.t);
        std::vector<std::int64_t> expected = {T0, T0 + kQuarter};
        for (int i = 30; i < 60; ++i) expected.push_back(T0 + i * kMinute);
        for (int i = 10; i > 0; --i) expected.push_back(now - i * kMinute);
        EXPECT_EQ(times, expected);
        EXPECT_LT(times[1], minutesFrom);
        EXPECT_EQ(times[2], minutesFrom);

        auto farm = store->farmHistory(hours, now);
        ASSERT_TRUE(farm) << farm.error().text();
        std::vector<std::int64_t> farmTimes;
        for (const FarmPoint& p : *farm) farmTimes.push_back(p.t);
        EXPECT_EQ(farmTimes, expected);
    }

    // 48 hours and less: minute rows only.
    auto recent = store->deviceHistory("a", 48, now);
    ASSERT_TRUE(recent) << recent.error().text();
    ASSERT_FALSE(recent->empty());
    EXPECT_EQ(recent->front().t, T0 + 30 * kMinute);
}

TEST_F(StoreTest, RollsUpWhatAnEarlierRunLeftBehind) {
    // The agent ran for one quarter hour and stopped before the minute at
    // which "a"'s rows would have moved on.
    {
        auto store = open();
        pollMinutes(*store, "a", T0, 15, reading(4 * TH));
    }
    // Three days later it runs for two minutes, neither of them that one.
    const std::int64_t later = T0 + 72 * kHour + 5 * kMinute;
    auto store = open();
    pollMinutes(*store, "a", later, 2, reading(8 * TH));

    auto points = store->deviceHistory("a", 100, later + 2 * kMinute);
    ASSERT_TRUE(points) << points.error().text();
    ASSERT_EQ(points->size(), 3u);
    EXPECT_EQ((*points)[0].t, T0);
    EXPECT_EQ((*points)[0].hashrate, 4 * TH);
    EXPECT_EQ((*points)[1].t, later);
}

TEST_F(StoreTest, KeepsTheMinutesOfAClockThatWentBack) {
    // Two hours back lands in the same one of the two recent tables, which
    // then holds two hours until it is emptied.
    auto store = open();
    pollMinutes(*store, "a", T0 + 2 * kHour, 3, reading(1 * TH));
    pollMinutes(*store, "a", T0, 3, reading(2 * TH));
    pollMinutes(*store, "a", T0 + 4 * kHour, 2, reading(3 * TH));

    auto points = store->deviceHistory("a", 5, T0 + 4 * kHour + 2 * kMinute);
    ASSERT_TRUE(points) << points.error().text();
    std::vector<std::int64_t> times;
    for (const DevicePoint& p : *points) times.push_back(p.t - T0);
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 60, 120, 7200, 7260, 7320, 14400, 14460}));
}

TEST_F(StoreTest, AnswersHoursWithGapsInWhichTheAgentDidNotRun) {
    // No minute in the third hour: the first hour's rows wait in their
    // recent table while the second hour's have moved on and left theirs.
    auto store = open();
    pollMinutes(*store, "a", T0, 3, reading(1 * TH));
    pollMinutes(*store, "a", T0 + kHour, 3, reading(2 * TH));
    pollMinutes(*store, "a", T0 + 3 * kHour, 2, reading(3 * TH));

    auto points = store->deviceHistory("a", 4, T0 + 3 * kHour + 2 * kMinute);
    ASSERT_TRUE(points) << points.error().text();
    std::vector<std::int64_t> times;
    for (const DevicePoint& p : *points) times.push_back(p.t - T0);
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 60, 120, 3600, 3660, 3720, 10800, 10860}));
}

TEST_F(StoreTest, AnyNumberOfHoursGivesASaneAnswer) {
    auto store = open();
    const std::int64_t now = T0 + 3 * kMinute;
    pollMinutes(*store, "a", T0, 3, reading(1 * TH));
    struct Case {
        std::int64_t hours;
        std::size_t points;
    };
    const Case cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 0},
        {-1, 0},
        {0, 0},
        {1, 3},
        {2160, 3},
        {1'000'000'000'000, 3},
        {std::numeric_limits<std::int64_t>::max(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours);
        auto device = store->deviceHistory("a", c.hours, now);
        ASSERT_TRUE(device) << device.error().text();
        EXPECT_EQ(device->size(), c.points);
        auto farm = store->farmHistory(c.hours, now);
        ASSERT_TRUE(farm) << farm.error().text();
        EXPECT_EQ(farm->size(), c.points);
    }
}

TEST_F(StoreTest, RemovesRowsPastTheirRetention) {
    auto store = open();
    pollTwoDevices(*store, 30);
    store->recordAlertStart("a", "offline", T0 + 14 * kMinute);
    store->recordAlertEnd("a", "offline", T0 + 14 * kMinute, T0 + 15 * kMinute);

    const auto count = [&](const char* table, std::int64_t before) {
        return rawInt(std::string("SELECT count(*) FROM ") + table + " WHERE t < " + std::to_string(before));
    };

    // Two days later, half an hour of minutes across the start of an hour
    // like the first one's (odd or even), whose recent table the first
    // minutes are still waiting in.
    const std::int64_t later = T0 + 49 * kHour + 45 * kMinute;
    pollMinutes(*store, "b", later, 30, reading(1 * TH));
    const std::int64_t minuteCut = floorTo(later + 29 * kMinute - kMinuteRetention, kQuarter);
    EXPECT_EQ(count("device_minute", minuteCut), 0);
    EXPECT_EQ(count("recent_even", minuteCut), 0);
    EXPECT_EQ(count("recent_odd", minuteCut), 0);
    EXPECT_EQ(count("farm_minute", minuteCut), 0);
    EXPECT_EQ(count("device_quarter", minuteCut), 4);  // two devices, two quarters
    EXPECT_EQ(count("farm_quarter", minuteCut), 2);
    EXPECT_EQ(rawInt("SELECT count(*) FROM alerts"), 1);

    // 91 days after the start.
    const std::int64_t last = T0 + 91 * kDay;
    pollMinutes(*store, "b", last, 15, reading(1 * TH));
    EXPECT_EQ(count("device_quarter", last - kQuarterRetention), 0);
    EXPECT_EQ(count("farm_quarter", last - kQuarterRetention), 0);
    EXPECT_EQ(rawInt("SELECT count(*) FROM alerts"), 0);

    auto a = store->deviceHistory("a", std::numeric_limits<std::int64_t>::max(), last + kQuarter);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(a->empty());
}

TEST_F(StoreTest, KeepsItsDataAndTablesAcrossARestart) {
    const std::int64_t now = T0 + 20 * kMinute;
    std::vector<DevicePoint> before;
    std::string schema;
    {
        auto store = open();
        pollTwoDevices(*store, 20);
        store->recordAlertStart("b", "overheat", T0 + 60);
        ASSERT_FALSE(store->flush(now));
        auto points = store->deviceHistory("a", 1, now);
        ASSERT_TRUE(points) << points.error().text();
        before = *points;
        schema = rawText("SELECT group_concat(sql, ';') FROM sqlite_schema");
    }
    ASSERT_EQ(before.size(), 20u);

    auto store = open();
    ASSERT_FALSE(store->status()) << store->status().text();
    auto after = store->deviceHistory("a", 1, now);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, before);
    // The alert in progress is given back for the agent to go on with, and
    // its start again (a tracker that forgot it) opens no second one.
    const AlertEntry open{.device = "b", .kind = "overheat", .since = T0 + 60, .ended = std::nullopt};
    auto inProgress = store->openAlerts();
    ASSERT_TRUE(inProgress) << inProgress.error().text();
    EXPECT_EQ(*inProgress, std::vector<AlertEntry>{open});
    store->recordAlertStart("b", "overheat", now + 30);
    ASSERT_FALSE(store->flush(now + 40));
    EXPECT_EQ(rawInt("SELECT count(*) FROM alerts WHERE ended IS NULL"), 1);
    auto log = store->alertLog(10, now + 40);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, std::vector<AlertEntry>{open});
    inProgress = store->openAlerts();
    ASSERT_TRUE(inProgress) << inProgress.error().text();
    EXPECT_EQ(*inProgress, std::vector<AlertEntry>{open});

    EXPECT_EQ(rawText("SELECT group_concat(sql, ';') FROM sqlite_schema"), schema);
    EXPECT_EQ(rawInt("PRAGMA user_version"), 3);
    EXPECT_EQ(rawText("PRAGMA journal_mode"), "wal");

    // The same device goes on under its number; a new one gets another.
    pollMinutes(*store, "a", now, 2, reading(7 * TH));
    pollMinutes(*store, "c", now + 2 * kMinute, 1, reading(8 * TH));
    EXPECT_EQ(rawInt("SELECT count(*) FROM devices"), 3);
    auto more = store->deviceHistory("a", 1, now + 3 * kMinute);
    ASSERT_TRUE(more) << more.error().text();
    ASSERT_EQ(more->size(), 22u);
    EXPECT_EQ(more->back().hashrate, 7 * TH);
}

TEST_F(StoreTest, AnOlderFileLosesItsDuplicateAlertsInProgress) {
    {
        auto store = open();
        store->recordAlertStart("a", "offline", T0);
        ASSERT_FALSE(store->flush(T0 + 10));
    }
    // As the first version left files after restarts: the same alert opened
    // again and again.
    rawExec(path(),
            "DROP INDEX alerts_open; PRAGMA user_version=1;"
            "INSERT INTO alerts(device, kind, since, ended) VALUES(1, 'offline', 1699999500, NULL),"
            "(1, 'offline', 1699999800, NULL), (1, 'overheat', 1699999300, 1699999400)");
    auto store = open();
    ASSERT_FALSE(store->status()) << store->status().text();
    EXPECT_EQ(rawInt("PRAGMA user_version"), 3);
    auto inProgress = store->openAlerts();
    ASSERT_TRUE(inProgress) << inProgress.error().text();
    EXPECT_EQ(*inProgress,
              (std::vector<AlertEntry>{{.device = "a", .kind = "offline", .since = T0, .ended = std::nullopt}}));
    // The later copies end where they began; the log keeps every row.
    EXPECT_EQ(rawInt("SELECT count(*) FROM alerts"), 4);
    EXPECT_EQ(rawInt("SELECT count(*) FROM alerts WHERE ended = since"), 2);
    EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema WHERE name = 'alerts_open'"), 1);
}

TEST_F(StoreTest, KeepsTheAlertLog) {
    auto store = open();
    store->recordAlertStart("a", "offline", T0 + 100);
    store->recordAlertStart("b", "overheat", T0 + 200);
    const AlertEntry aOpen{.device = "a", .kind = "offline", .since = T0 + 100, .ended = std::nullopt};
    const AlertEntry bOpen{.device = "b", .kind = "overheat", .since = T0 + 200, .ended = std::nullopt};

    // Before any flush the log comes from memory.
    auto log = store->alertLog(10, T0 + 300);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, (std::vector<AlertEntry>{bOpen, aOpen}));

    ASSERT_FALSE(store->flush(T0 + 300));
    store->recordAlertEnd("a", "offline", T0 + 100, T0 + 400);
    AlertEntry aEnded = aOpen;
    aEnded.ended = T0 + 400;
    log = store->alertLog(10, T0 + 450);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, (std::vector<AlertEntry>{bOpen, aEnded}));

    ASSERT_FALSE(store->flush(T0 + 450));
    // An end whose start was never recorded (the agent restarted meanwhile).
    store->recordAlertEnd("c", "fanStopped", T0 + 50, T0 + 500);
    const AlertEntry cEnded{.device = "c", .kind = "fanStopped", .since = T0 + 50, .ended = T0 + 500};
    ASSERT_FALSE(store->flush(T0 + 510));
    log = store->alertLog(10, T0 + 510);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, (std::vector<AlertEntry>{bOpen, aEnded, cEnded}));

    log = store->alertLog(1, T0 + 510);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, std::vector<AlertEntry>{bOpen});

    // 90 days after their end (or start, for one that never ended) they
    // leave the log.
    log = store->alertLog(10, T0 + 400 + kQuarterRetention + 1);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, std::vector<AlertEntry>{cEnded});
}

TEST_F(StoreTest, QueriesAnswerWhileMinutesAreWritten) {
    auto store = open();
    constexpr int kDevices = 200;
    constexpr int kMinutes = 60;
    std::atomic<bool> done = false;
    std::atomic<int> queries = 0;
    std::thread reader([&] {
        std::size_t seen = 0;
        while (!done) {
            auto farm = store->farmHistory(24, T0 + kMinutes * kMinute);
            ASSERT_TRUE(farm) << farm.error().text();
            ASSERT_GE(farm->size(), seen);
            seen = farm->size();
            auto device = store->deviceHistory("127.0.5.77:4028", 24, T0 + kMinutes * kMinute);
            ASSERT_TRUE(device) << device.error().text();
            ++queries;
        }
    });
    for (int m = 0; m < kMinutes; ++m) {
        for (int d = 0; d < kDevices; ++d) {
            store->record("127.0.5." + std::to_string(d) + ":4028", T0 + m * kMinute + 30, reading(1 * TH));
        }
        ASSERT_FALSE(store->flush(T0 + (m + 1) * kMinute + 5)) << store->status().text();
        // Halfway, the reader has answered at least once: the writes do not
        // all end before a busy machine gives the reader its first turn.
        if (m == kMinutes / 2 && !corvane::testing::eventually([&] { return queries > 0; }, std::chrono::seconds(10))) {
            done = true;
            reader.join();
            FAIL() << "no query answered while minutes were written";
        }
    }
    done = true;
    reader.join();
    EXPECT_GT(queries.load(), 0);
    auto farm = store->farmHistory(24, T0 + kMinutes * kMinute);
    ASSERT_TRUE(farm) << farm.error().text();
    ASSERT_EQ(farm->size(), std::size_t{kMinutes});
    EXPECT_EQ(farm->back().devices, kDevices);
}

}  // namespace
}  // namespace corvane::monitor::history
