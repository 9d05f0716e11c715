// Devices' past hashrates read beside the polls: asking never waits for a
// read, answers come in the order asked, and the recorder reads the minutes
// the hashrate rule needs from the history file.
#include "monitor/history/past_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/fleet/fleet.h"
#include "monitor/history/recorder.h"
#include "store_fixture.h"

namespace corvane::monitor::history {
namespace {

using namespace std::chrono_literals;
using WallClock = PastReader::WallClock;

// A read that waits until the test opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return entered >= n; });
    }
};

struct Answers {
    std::mutex mutex;
    std::vector<std::string> ids;
    std::thread::id thread;
    void add(const std::string& id) {
        std::lock_guard lock(mutex);
        ids.push_back(id);
        thread = std::this_thread::get_id();
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return ids;
    }
};

template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PastReader, AsksWithoutWaitingAndAnswersInOrderOnItsOwnThread) {
    Gate gate;
    Answers answers;
    PastReader reader(
        [&](const std::string& id, bool stated, WallClock::time_point at) {
            gate.pass();
            return PastReader::Minutes{{at - 60s, stated ? 1.0 : 2.0}, {at - 120s, static_cast<double>(id.size())}};
        },
        [&](const std::string& id, bool stated, const PastReader::Minutes& minutes) {
            ASSERT_EQ(minutes.size(), 2u);
            EXPECT_EQ(minutes[0].second, stated ? 1.0 : 2.0);
            EXPECT_EQ(minutes[1].second, static_cast<double>(id.size()));
            answers.add(id);
        });
    const WallClock::time_point at = WallClock::now();
    // The first read holds the reader: the other asks still return.
    reader.ask("a", true, at);
    ASSERT_TRUE(gate.waitEntered(1));
    reader.ask("bb", false, at);
    reader.ask("ccc", true, at);
    EXPECT_EQ(reader.waiting(), 3u);
    EXPECT_TRUE(answers.taken().empty());
    gate.release();
    ASSERT_TRUE(eventually([&] { return reader.waiting() == 0; }));
    EXPECT_EQ(answers.taken(), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_NE(answers.thread, std::this_thread::get_id());
}

TEST(PastReader, EndsAfterTheReadUnderWayWithoutReadingTheRest) {
    Gate gate;
    Answers answers;
    int reads = 0;  // the reader's thread's alone until it is joined
    std::thread opener;
    {
        PastReader reader(
            [&](const std::string&, bool, WallClock::time_point) {
                ++reads;
                gate.pass();
                return PastReader::Minutes{};
            },
            [&](const std::string& id, bool, const PastReader::Minutes&) { answers.add(id); });
        for (const char* id : {"a", "b", "c"}) reader.ask(id, false, WallClock::now());
        ASSERT_TRUE(gate.waitEntered(1));
        // Opened while the reader is being ended.
        opener = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            gate.release();
        });
    }
    opener.join();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(answers.taken(), (std::vector<std::string>{"a"}));
}

// A fleet's first cycle after a restart with the pasts read beside it: the
// answers come on the reader's thread while the polls go on, and every
// device's rule counts its past (a stated 100 TH/s, two hours at that rate,
// 45 TH/s since: hashrateLow after five minutes, where a quarter hour of
// this run would be needed without the past).
TEST(PastReader, RestoresAFleetsDevicesWhileItsPollsGoOn) {
    constexpr int kDevices = 200;
    const WallClock::time_point start = WallClock::time_point(std::chrono::seconds(T0 + 5));
    rules::Settings settings;
    settings.pollSeconds = 60;
    fleet::Fleet fleet(60s, settings);
    std::vector<fleet::Device> devices;
    for (int d = 1; d <= kDevices; ++d) {
        const std::string host = "127.0." + std::to_string(d / 256 + 6) + "." + std::to_string(d % 256);
        devices.push_back({fleet::Endpoint{*fleet::parseHost(host), fleet::kMinerPort}, "", ""});
    }
    fleet.setDevices(devices);
    PastReader reader(
        [](const std::string&, bool, WallClock::time_point at) {
            PastReader::Minutes past;
            const auto minute = std::chrono::floor<std::chrono::minutes>(at);
            for (int m = 120; m >= 1; --m) past.emplace_back(minute - std::chrono::minutes(m), 100e12);
            return past;
        },
        [&](const std::string& id, bool stated, const PastReader::Minutes& minutes) {
            fleet.restoreHashrate(id, stated, minutes);
        });
    fleet.setPastHashrate([&](const std::string& id, bool stated, WallClock::time_point at) { reader.ask(id, stated, at); });
    std::mutex mutex;
    std::vector<long> starts;
    fleet.addObserver([&](const fleet::FleetEvent& event) {
        for (const rules::AlertChange& change : event.alerts) {
            if (change.kind != rules::AlertKind::hashrateLow || !change.started) continue;
            std::lock_guard lock(mutex);
            starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(change.at - start).count());
        }
    });
    for (int poll = 0; poll <= 6; ++poll) {
        for (const fleet::Device& device : devices) {
            poll::PollResult result;
            result.id = device.id();
            result.at = start + std::chrono::minutes(poll);
            miners::Snapshot snapshot;
            snapshot.hashrate = 45e12;
            snapshot.hashrateExpected = 100e12;
            snapshot.uptimeSeconds = 86400;
            result.snapshot = snapshot;
            fleet.record(std::move(result));
        }
        // The reader has the second cycle's time to answer the first's asks.
        if (poll == 0) {
            ASSERT_TRUE(eventually([&] { return reader.waiting() == 0; }));
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(starts, std::vector<long>(kDevices, 300));
}

// 90 minutes of polls before the restart at T0 (one of them offline), then
// the first readings at T0 + 20 s: the minutes before T0's minute, online,
// of the last quarter hour where the firmware states its rate, of the last
// day where not.
TEST_F(StoreTest, TheRecorderReadsTheMinutesTheHashrateRuleNeeds) {
    const std::string id = "127.0.5.1:4028";
    auto store = open();
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 - 90 * kMinute, 45, reading(100e12)));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 - 45 * kMinute, 1, Sample{}));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 - 44 * kMinute, 44, reading(90e12)));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, "127.0.5.2:4028", T0 - 10 * kMinute, 10, reading(1e12)));
    store->record(id, T0 + 10, reading(5e12));  // this run's own, not yet written

    Recorder recorder(std::move(store), 5s);
    struct Answer {
        std::string id;
        bool stated;
        PastReader::Minutes minutes;
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    recorder.answerPastWith([&](const std::string& i, bool stated, const PastReader::Minutes& minutes) {
        std::lock_guard lock(mutex);
        answers.push_back({i, stated, minutes});
    });
    const auto at = WallClock::time_point(std::chrono::seconds(T0 + 20));
    recorder.askPastHashrate(id, true, at);
    recorder.askPastHashrate(id, false, at);
    recorder.askPastHashrate("127.0.5.9:4028", false, at);  // never recorded
    ASSERT_TRUE(eventually([&] { return recorder.pastWaiting() == 0; }));

    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 3u);
    const auto minute = [](std::int64_t t) { return WallClock::time_point(std::chrono::seconds(t)); };
    struct Expected {
        bool stated;
        std::size_t count;
        std::int64_t first;
    };
    const Expected expected[] = {{true, 15, T0 - 15 * kMinute}, {false, 89, T0 - 90 * kMinute}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].stated ? "stated" : "not stated");
        const Answer& a = answers[i];
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(a.stated, expected[i].stated);
        ASSERT_EQ(a.minutes.size(), expected[i].count);
        EXPECT_EQ(a.minutes.front().first, minute(expected[i].first));
        EXPECT_EQ(a.minutes.back(), std::make_pair(minute(T0 - kMinute), 90e12));
        for (const auto& [t, hashrate] : a.minutes) {
            EXPECT_NE(t, minute(T0 - 45 * kMinute));  // offline
            EXPECT_EQ(hashrate, t < minute(T0 - 45 * kMinute) ? 100e12 : 90e12);
        }
    }
    EXPECT_EQ(answers[2].id, "127.0.5.9:4028");
    EXPECT_TRUE(answers[2].minutes.empty());
}

// The hashrate-only read finds the same rows as the full one, in the
// minute blocks, the recent tables and across the hours between them.
TEST_F(StoreTest, DeviceHashratesAreTheOnlineHashratesOfDeviceHistory) {
    const std::string id = "127.0.5.1:4028";
    auto store = open();
    Sample noHashrate = reading(1e12);
    noHashrate.hashrate.reset();
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0, 70, reading(100e12)));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 + 70 * kMinute, 1, Sample{}));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 + 71 * kMinute, 1, noHashrate));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, id, T0 + 72 * kMinute, 100, reading(90e12)));
    ASSERT_NO_FATAL_FAILURE(pollMinutes(*store, "127.0.5.2:4028", T0, 172, reading(1e12)));
    const std::int64_t now = T0 + 172 * kMinute + 10;
    const struct {
        std::int64_t from;
        std::size_t count;
    } cases[] = {{T0 - kHour, 170}, {T0 + 30, 170}, {T0 + 65 * kMinute, 105}, {T0 + 125 * kMinute, 47},
                 {now - 5, 0},      {now + 1, 0}};
    for (const auto& [from, count] : cases) {
        SCOPED_TRACE("from T0+" + std::to_string(from - T0));
        const auto all = store->deviceHistory(id, 24, now);
        ASSERT_TRUE(all) << all.error().text();
        std::vector<HashratePoint> expected;
        const Window w = windowSince(from, now);
        for (const DevicePoint& p : *all) {
            if (p.t >= w.minutesFrom && p.online && p.hashrate) expected.push_back({p.t, *p.hashrate});
        }
        const auto got = store->deviceHashrates(id, from, now);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, expected);
        EXPECT_EQ(got->size(), count);
    }
    EXPECT_TRUE(store->deviceHashrates("127.0.5.9:4028", T0, now)->empty());
}

}  // namespace
}  // namespace corvane::monitor::history
