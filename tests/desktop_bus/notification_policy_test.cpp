// The notification policy as sequences of alert starts and clock ticks,
// and the notifications that come out of each tick.
#include "monitor/desktop/notification_policy.h"

#include <gtest/gtest.h>

namespace corvane::monitor::desktop {
namespace {

using namespace std::chrono_literals;

// One step: an alert start when `device` is set, otherwise a tick that asks
// for what is due. Times are milliseconds from an arbitrary origin.
struct Step {
    long long atMs;
    std::string device;
    // Read only for starts; a tick covers whatever kinds are waiting.
    AlertKind kind = AlertKind::offline;
};

// One notification as the policy released it. The body is left out, so these cases pin which
// notifications come out, when and in what order, but no text beyond the summary.
struct Shown {
    long long atMs;  // the tick that released it
    std::string summary;
    std::string deviceId;
    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as readable
// values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.atMs << ", \"" << s.summary << "\", \"" << s.deviceId << "\"}";
}

constexpr long long kMinute = 60'000;

// The empty device is what marks the step as a tick, so a start needs a non-empty device id.
Step tick(long long atMs) { return {atMs, ""}; }

// `count` offline starts of devices first..first+count-1, `stepMs` apart.
std::vector<Step> outage(long long fromMs, int first, int count, long long stepMs,
                         AlertKind kind = AlertKind::offline) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i)
        steps.push_back({fromMs + i * stepMs, "127.0.5." + std::to_string(first + i) + ":4028", kind});
    return steps;
}

// Joins scenarios in reading order without sorting by time, so a case can also set the clock back.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NotificationPolicy, TurnsAlertStartsIntoNotifications) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Shown> expected;
        bool enabled = true;
    };
    // The same ids that outage() gives its first two devices, so a start of `a` after an outage
    // from device 1 is a repeat.
    const std::string a = "127.0.5.1:4028";
    const std::string b = "127.0.5.2:4028";
    // A gathering of one kind ends 3 s after its latest start, but no later than 30 s after its
    // first. With 21 starts 2 s apart, those at 0 to 28 s make 15; the one at 30 s opens a second
    // gathering, which holds the 6 starts up to 40 s and ends at 43 s, before the tick at 45 s.
    // From five devices on, a gathering becomes one summary with an empty device id. The repeat
    // silence counts per device and kind and is over at exactly 15 minutes.
    const Case cases[] = {
        {"a lone alert waits for the gathering gap, then shows",
         {{0, a}, tick(2999), tick(3000), tick(9000)},
         {{3000, "Offline", a}}},
        {"the same device and kind again within 15 minutes is dropped",
         {{0, a}, tick(3000), {10 * kMinute, a}, tick(10 * kMinute + 3000)},
         {{3000, "Offline", a}}},
        {"after 15 minutes it shows again",
         {{0, a}, tick(3000), {15 * kMinute, a}, tick(15 * kMinute + 3000)},
         {{3000, "Offline", a}, {15 * kMinute + 3000, "Offline", a}}},
        {"another kind of the same device is shown",
         {{0, a}, {100, a, AlertKind::overheat}, tick(4000)},
         {{4000, "Offline", a}, {4000, "Superaquecimento", a}}},
        {"another device of the same kind is shown",
         {{0, a}, {500, b}, tick(4000)},
         {{4000, "Offline", a}, {4000, "Offline", b}}},
        {"four at once are shown one by one",
         outage(0, 1, 4, 100) + std::vector<Step>{tick(5000)},
         {{5000, "Offline", "127.0.5.1:4028"},
          {5000, "Offline", "127.0.5.2:4028"},
          {5000, "Offline", "127.0.5.3:4028"},
          {5000, "Offline", "127.0.5.4:4028"}}},
        {"five at once make one summary when the gap after the last (at 400 ms) has passed",
         outage(0, 1, 5, 100) + std::vector<Step>{tick(3399), tick(3400)},
         {{3400, "5 mineradoras ficaram offline", ""}}},
        {"twelve spread over 27 seconds still make one summary",
         outage(0, 1, 12, 2500) + std::vector<Step>{tick(27'500), tick(30'500)},
         {{30'500, "12 mineradoras ficaram offline", ""}}},
        {"a gathering ends 30 seconds after its first start",
         outage(0, 1, 21, 2000) + std::vector<Step>{tick(45'000)},
         {{45'000, "15 mineradoras ficaram offline", ""}, {45'000, "6 mineradoras ficaram offline", ""}}},
        {"a mass outage does not hide another kind's lone alert",
         outage(0, 1, 6, 10) + std::vector<Step>{{20, "127.0.5.9:4028", AlertKind::fanStopped}, tick(5000)},
         {{5000, "6 mineradoras ficaram offline", ""}, {5000, "Ventoinha parada", "127.0.5.9:4028"}}},
        {"devices in a summary count as notified",
         outage(0, 1, 5, 10) + std::vector<Step>{tick(5000), {5 * kMinute, a}, tick(5 * kMinute + 5000)},
         {{5000, "5 mineradoras ficaram offline", ""}}},
        {"a second outage 10 minutes later of other devices makes a second summary",
         outage(0, 1, 5, 10) + std::vector<Step>{tick(5000)} + outage(10 * kMinute, 11, 7, 10, AlertKind::poolDead) +
             std::vector<Step>{tick(10 * kMinute + 5000)},
         {{5000, "5 mineradoras ficaram offline", ""}, {10 * kMinute + 5000, "7 mineradoras ficaram sem pool ativa", ""}}},
        {"a start after its gathering ended unseen opens a new one",
         {{0, a}, {3000, b}, tick(3000), tick(6000)},
         {{3000, "Offline", a}, {6000, "Offline", b}}},
        {"with the clock set back an hour the device is not silenced",
         {{60 * kMinute, a}, tick(60 * kMinute + 3000), {0, a}, tick(3000)},
         {{60 * kMinute + 3000, "Offline", a}, {3000, "Offline", a}}},
        {"off: nothing", {{0, a}, tick(3000)}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh policy per case, since it remembers which devices it has notified.
        NotificationPolicy policy;
        policy.setEnabled(c.enabled);
        // Fifty 365-day years after the clock's epoch, so that steps near 0 ms are still far from
        // a zero time point.
        const WallClock::time_point origin{std::chrono::hours(24 * 365 * 50)};
        std::vector<Shown> shown;
        for (const Step& step : c.steps) {
            const auto at = origin + std::chrono::milliseconds(step.atMs);
            // A start shows nothing by itself; what it leads to appears at a later tick.
            if (!step.device.empty()) {
                policy.alertStarted({step.device, "", step.kind, at, std::nullopt});
                continue;
            }
            // The tick's time is recorded, not the alert's: a start at 0 released by the tick at
            // 3000 gives an entry at 3000.
            for (const Notification& n : policy.due(at)) shown.push_back({step.atMs, n.summary, n.deviceId});
        }
        // Compares the order too, including that of several notifications from one tick.
        EXPECT_EQ(shown, c.expected);
    }
}

// The two kinds gather apart, so the starts at t0 and t0 + 1 s end at t0 + 3 s and t0 + 4 s.
// nextDue() gives the earlier end, moves to the later one once due() has taken the first, and is
// empty when nothing is gathered.
TEST(NotificationPolicy, TellsWhenTheNextGatheringEnds) {
    NotificationPolicy policy;
    const WallClock::time_point t0{std::chrono::hours(24 * 365 * 50)};
    EXPECT_FALSE(policy.nextDue());
    policy.alertStarted({"127.0.5.1:4028", "", AlertKind::offline, t0, std::nullopt});
    policy.alertStarted({"127.0.5.2:4028", "", AlertKind::overheat, t0 + 1s, std::nullopt});
    EXPECT_EQ(policy.nextDue(), t0 + 3s);
    (void)policy.due(t0 + 3s);
    EXPECT_EQ(policy.nextDue(), t0 + 4s);
    (void)policy.due(t0 + 4s);
    EXPECT_FALSE(policy.nextDue());
}

TEST(NotificationPolicy, TurningOffDropsWhatIsGathered) {
    NotificationPolicy policy;
    const WallClock::time_point t0{std::chrono::hours(24 * 365 * 50)};
    policy.alertStarted({"127.0.5.1:4028", "", AlertKind::offline, t0, std::nullopt});
    policy.setEnabled(false);
    policy.setEnabled(true);
    // An hour is far past the end of the gathering, so an empty result means that the alert was
    // dropped when notifications went off, not that it is still waiting.
    EXPECT_TRUE(policy.due(t0 + 1h).empty());
    EXPECT_FALSE(policy.nextDue());
}

}  // namespace
}  // namespace corvane::monitor::desktop
