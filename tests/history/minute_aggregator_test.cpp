/*
 * Feeds timed polls to a MinuteAggregator and compares the minutes it gives back, mostly as lines
 * of text. Time is only what a test passes in: add takes the poll's time, and takeCompleted takes
 * the current one and hands over the minutes that are over. Share counts are what links one minute
 * to the next, because running totals become growth since an earlier poll. The later tests cover
 * late polls, a clock set back and a large farm.
 */
#include "monitor/history/minute_aggregator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::monitor::history {
namespace {

// Also a whole minute, so offsets 0 to 59 from here fall in one row and 60 to 119 in the next.
constexpr std::int64_t T0 = 1'699'999'200;  // a quarter-hour boundary
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Poll {
    const char* device;
    std::int64_t t;
    Sample sample;
};

// Leaves both share totals unknown, so the share columns of such rows stay null.
Sample online(std::optional<double> hashrate, std::optional<double> chip = std::nullopt,
              std::optional<double> board = std::nullopt, std::optional<double> fan = std::nullopt,
              std::optional<double> power = std::nullopt) {
    return Sample{.online = true,
                  .hashrate = hashrate,
                  .temperatureChip = chip,
                  .temperatureBoard = board,
                  .fanRpmMean = fan,
                  .acceptedTotal = std::nullopt,
                  .rejectedTotal = std::nullopt,
                  .powerWatts = power};
}

// Sets the totals only. They are a miner's running counts, not the shares of one poll.
Sample shares(std::optional<std::int64_t> accepted, std::optional<std::int64_t> rejected) {
    Sample s;
    s.online = true;
    s.acceptedTotal = accepted;
    s.rejectedTotal = rejected;
    return s;
}

// Streams write six significant digits by default, so 105e12 shows as 1.05e+14. Differences beyond
// the sixth digit don't show in these lines.
std::string show(const std::optional<double>& v) {
    if (!v) return "null";
    std::ostringstream out;
    out << *v;
    return out.str();
}
std::string show(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// One row as a line, so that a mismatch shows every field.
std::string describe(const DeviceRow& r) {
    // The time is shown as seconds after T0, which keeps the expected lines short.
    return r.device + " +" + std::to_string(r.t - T0) + "s " + (r.online ? "online" : "offline") +
           " hashrate=" + show(r.hashrate) + " chip=" + show(r.temperatureChip) +
           " board=" + show(r.temperatureBoard) + " fan=" + show(r.fanRpm) + " accepted=" + show(r.accepted) +
           " rejected=" + show(r.rejected) + " power=" + show(r.powerWatts);
}

// Keeps the order of minutes and of rows within them, so comparing the lists checks the order too.
// Each row must also carry the time of the minute it lies in.
std::vector<std::string> describeAll(const std::vector<Minute>& minutes) {
    std::vector<std::string> out;
    for (const Minute& m : minutes) {
        for (const DeviceRow& r : m.rows) {
            EXPECT_EQ(r.t, m.t) << describe(r);
            out.push_back(describe(r));
        }
    }
    return out;
}

TEST(HistoryMinuteAggregator, FoldsPollsIntoMinuteRows) {
    struct Case {
        const char* name;
        std::vector<Poll> polls;
        // The time given to takeCompleted after all polls are in.
        std::int64_t now;
        std::vector<std::string> rows;
    };
    // The first case averages rate, fans and power over known readings, (5000 + 5200) / 2 = 5100
    // RPM, but takes the highest temperatures, 75.5 and 61.5. Share growth goes to the minute of
    // the later poll: 125 to 140 gives the second minute 15. When a total falls, the new total
    // itself is the growth: 5000, 5020, 7, 12 gives 20 + 7 + 5 = 32. An offline poll leaves the
    // last total in place, so 50 and then 80 gives 30.
    const Case cases[] = {
        {"means, hottest readings, and unknown readings left out of the mean",
         {{"a", T0 + 5, online(100e12, 70, 60, 5000, 3000)},
          {"a", T0 + 15, online(110e12, 75.5, 58, std::nullopt, 3100)},
          {"a", T0 + 25, online(std::nullopt, 72, 61.5, 5200, std::nullopt)}},
         T0 + 62,
         {"a +0s online hashrate=1.05e+14 chip=75.5 board=61.5 fan=5100 accepted=null rejected=null power=3050"}},
        {"online as the minute's last poll found it, whatever the order of arrival",
         {{"a", T0 + 40, Sample{}}, {"a", T0 + 50, online(90e12)}, {"a", T0 + 10, online(100e12)}},
         T0 + 62,
         {"a +0s online hashrate=9.5e+13 chip=null board=null fan=null accepted=null rejected=null power=null"}},
        {"a minute of offline polls only: no readings at all",
         {{"a", T0 + 10, Sample{}}, {"a", T0 + 20, Sample{}}},
         T0 + 62,
         {"a +0s offline hashrate=null chip=null board=null fan=null accepted=null rejected=null power=null"}},
        {"readings that are not numbers count as unknown",
         {{"a", T0 + 10, online(kNaN, kNaN, INFINITY, kNaN, kNaN)}, {"a", T0 + 20, online(80e12, 65)}},
         T0 + 62,
         {"a +0s online hashrate=8e+13 chip=65 board=null fan=null accepted=null rejected=null power=null"}},
        {"devices and minutes apart, the minute still open left for later",
         {{"a", T0 + 10, online(1)},
          {"b", T0 + 11, online(2)},
          {"a", T0 + 70, online(3)},
          {"b", T0 + 119, online(4)},
          {"a", T0 + 130, online(5)}},
         T0 + 125,
         {"a +0s online hashrate=1 chip=null board=null fan=null accepted=null rejected=null power=null",
          "b +0s online hashrate=2 chip=null board=null fan=null accepted=null rejected=null power=null",
          "a +60s online hashrate=3 chip=null board=null fan=null accepted=null rejected=null power=null",
          "b +60s online hashrate=4 chip=null board=null fan=null accepted=null rejected=null power=null"}},
        {"a minute is taken only after the grace for late polls",
         {{"a", T0 + 59, online(1)}},
         T0 + 61,
         {}},
        {"shares: growth since the poll before, also across minutes; the first total has nothing to compare with",
         {{"a", T0 + 10, shares(100, 3)},
          {"a", T0 + 20, shares(110, 3)},
          {"a", T0 + 50, shares(125, 4)},
          {"a", T0 + 70, shares(140, 4)}},
         T0 + 122,
         {"a +0s online hashrate=null chip=null board=null fan=null accepted=25 rejected=1 power=null",
          "a +60s online hashrate=null chip=null board=null fan=null accepted=15 rejected=0 power=null"}},
        {"shares: a minute with only the first total has no figure",
         {{"a", T0 + 10, shares(100, 3)}, {"a", T0 + 70, shares(104, 5)}},
         T0 + 122,
         {"a +0s online hashrate=null chip=null board=null fan=null accepted=null rejected=null power=null",
          "a +60s online hashrate=null chip=null board=null fan=null accepted=4 rejected=2 power=null"}},
        {"shares: a miner restart counts from zero, never a negative figure",
         {{"a", T0 + 10, shares(5000, 40)},
          {"a", T0 + 20, shares(5020, 41)},
          {"a", T0 + 30, shares(7, 0)},
          {"a", T0 + 40, shares(12, 2)}},
         T0 + 62,
         {"a +0s online hashrate=null chip=null board=null fan=null accepted=32 rejected=3 power=null"}},
        {"shares: offline polls in between keep the last total",
         {{"a", T0 + 10, shares(50, 1)}, {"a", T0 + 70, Sample{}}, {"a", T0 + 130, shares(80, 1)}},
         T0 + 182,
         {"a +0s online hashrate=null chip=null board=null fan=null accepted=null rejected=null power=null",
          "a +60s offline hashrate=null chip=null board=null fan=null accepted=null rejected=null power=null",
          "a +120s online hashrate=null chip=null board=null fan=null accepted=30 rejected=0 power=null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new aggregator for each case, as totals carry over between minutes. With a grace of
        // two seconds, the minute at T0 can be taken from T0 + 62 on, and not yet at T0 + 61.
        MinuteAggregator aggregator(2);
        for (const Poll& p : c.polls) aggregator.add(p.device, p.t, p.sample);
        EXPECT_EQ(describeAll(aggregator.takeCompleted(c.now)), c.rows);
    }
}

TEST(HistoryMinuteAggregator, ATakenMinuteIsClosedAndItsLatePollsShareCountsGoToTheNextMinute) {
    MinuteAggregator aggregator(2);
    aggregator.add("a", T0 + 10, shares(100, 0));
    aggregator.add("a", T0 + 20, shares(110, 0));
    ASSERT_EQ(aggregator.takeCompleted(T0 + 62).size(), 1u);

    // Arrives after its minute was taken: the row is not reopened, and the
    // shares it saw are counted by the next poll instead of being lost.
    aggregator.add("a", T0 + 55, shares(120, 0));
    // Gives 135 - 110 = 25. The late poll's 120 must not become the total to compare with, or only
    // 15 would be counted and 10 lost.
    aggregator.add("a", T0 + 70, shares(135, 1));
    // The second minute runs until T0 + 120, so at T0 + 100 it is still open.
    EXPECT_TRUE(aggregator.takeCompleted(T0 + 100).empty());
    EXPECT_EQ(describeAll(aggregator.takeCompleted(T0 + 122)),
              std::vector<std::string>{
                  "a +60s online hashrate=null chip=null board=null fan=null accepted=25 rejected=1 power=null"});
    // Nothing is handed over twice, and minutes without polls produce no rows.
    EXPECT_TRUE(aggregator.takeCompleted(T0 + 500).empty());
}

TEST(HistoryMinuteAggregator, TakesMinutesAgainAfterTheClockWasSetBack) {
    MinuteAggregator aggregator(2);
    // Takes a minute an hour ahead first, so that the next poll lies far before the last minute
    // taken. If every earlier poll were dropped as late, nothing would be recorded until the clock
    // caught up.
    aggregator.add("a", T0 + 3600 + 10, online(1));
    ASSERT_EQ(aggregator.takeCompleted(T0 + 3600 + 62).size(), 1u);
    // An hour back: not a late poll.
    aggregator.add("a", T0 + 10, online(2));
    EXPECT_EQ(describeAll(aggregator.takeCompleted(T0 + 62)),
              std::vector<std::string>{
                  "a +0s online hashrate=2 chip=null board=null fan=null accepted=null rejected=null power=null"});
}

// A farm of 20,000, six polls each in one minute, every id handed over
// through one buffer that the next call overwrites (as a caller's view may
// be): one row per device, each under its own id, in the order of first
// polls, with the mean of its own six readings.
TEST(HistoryMinuteAggregator, KeepsEveryPollOfALargeFarmUnderItsOwnId) {
    constexpr int kDevices = 20'000;
    MinuteAggregator aggregator;
    std::string id;
    for (int poll = 0; poll < 6; ++poll) {
        for (int d = 0; d < kDevices; ++d) {
            // Overwrites the text of the previous id, so an aggregator that kept a view instead of
            // a copy would mix up devices. The two octets run from 0 to 79 and from 1 to 250,
            // which makes each id unique.
            id = "127.20." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1) + ":4028";
            // Device d reports 10d to 10d + 5, with a mean of 10d + 2.5: device 3 gives 32.5. The
            // ranges don't overlap, so a poll filed under another device would change the mean.
            aggregator.add(id, T0 + poll * 10, online(d * 10.0 + poll));
        }
    }
    // Half a minute past the end, which leaves room for the default grace.
    const auto minutes = aggregator.takeCompleted(T0 + 90);
    ASSERT_EQ(minutes.size(), 1u);
    // Checked before the loop, which indexes the rows without bounds checks.
    ASSERT_EQ(minutes[0].rows.size(), static_cast<std::size_t>(kDevices));
    for (int d = 0; d < kDevices; ++d) {
        const DeviceRow& row = minutes[0].rows[static_cast<std::size_t>(d)];
        const std::string want = "127.20." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1) + ":4028";
        // Fatal, so that one shifted row doesn't report thousands of failures.
        ASSERT_EQ(row.device, want);
        // An exact comparison works because these small sums and their means have exact double
        // values.
        ASSERT_EQ(row.hashrate, d * 10.0 + 2.5) << want;
    }
}

}  // namespace
}  // namespace corvane::monitor::history
