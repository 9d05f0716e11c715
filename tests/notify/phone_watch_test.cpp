// The fleet's alerts through the desktop's limits into the queue and out to
// every channel, and the daily summary's timing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "monitor/notify/dispatcher.h"
#include "monitor/notify/phone_watch.h"
#include "notify_fakes.h"
#include "test_env.h"

namespace corvane::monitor::notify {
namespace {

using namespace std::chrono_literals;
using rules::AlertKind;
using testing::T0;

// Drives a phone watch and a dispatcher together on a clock the tests set by hand, so that minutes
// or days of alerts pass without waiting. A test hands fleet events to the watch, then calls
// tickAt, which moves the clock, ticks the watch and drains the queue into a fake sender. What was
// sent is read back per channel through textsTo. Observing alone sends nothing in these tests: an
// alert has to be followed by enough ticks to outlast the gathering time.
WallClock::time_point at(std::int64_t seconds) { return WallClock::time_point(std::chrono::seconds(seconds)); }

fleet::FleetEvent change(const std::string& id, const std::string& name, AlertKind kind, bool started,
                         std::int64_t since, std::int64_t when) {
    fleet::FleetEvent event;
    event.id = id;
    event.name = name;
    event.at = at(when);
    rules::AlertChange c;
    c.kind = kind;
    c.started = started;
    // A start passes the same value for since and when. An end keeps the start's since and gives a
    // later when, and the difference is the duration told: T0 - 600 to T0 reads as 10 min.
    c.since = at(since);
    c.at = at(when);
    if (started && kind == AlertKind::offline) c.reading = 5;
    event.alerts.push_back(c);
    return event;
}

// Two channels, a queue on a real file, a clock of the test's own, local
// time in Brazil.
struct Harness {
    Harness() {
        // TZ is set before tzset because the C library's local time conversions work from the zone
        // tzset last loaded. The dates and times expected in the texts are all at -03:00.
        env_.set("TZ", "America/Sao_Paulo");
        ::tzset();
        DispatcherOptions options;
        // The dispatcher reads the same clock that tickAt moves, so what is due depends on the
        // test's time and not on the machine's.
        options.now = [this] { return clock_.now; };
        auto outbox = Outbox::open(dir_ / "history.sqlite3", 200ms);
        EXPECT_TRUE(outbox) << outbox.error().text();
        dispatcher_ = std::make_unique<Dispatcher>(std::move(outbox), sender_.sender(), options);
        dispatcher_->setChannels({testing::telegram(), testing::webhook(0, "https://127.0.0.1:9/hook")}, false);
        watch_ = std::make_unique<PhoneWatch>(
            [this](const Message& m, const std::vector<AlertRef>& alerts) { return dispatcher_->enqueue(m, alerts); },
            [](const std::string& id) { return id == "127.0.0.1:4028" ? std::string("Sala 2") : std::string(); },
            [this](WallClock::time_point from, WallClock::time_point to) {
                DayFigures day;
                day.from = from;
                day.to = to;
                day.averageHashrate = 812e12;
                day.online = 8;
                day.offline = 1;
                day.alerts = {{AlertKind::offline, 2}};
                // Recording each request lets a test check both how often figures were asked for
                // and from which moment.
                dayAsked_.push_back(from);
                return day;
            });
        settings_.telegramEnabled = true;
        settings_.botToken = "123456:ABCDEFsecret";
        settings_.chatId = "42";
        settings_.webhooks = {{"https://127.0.0.1:9/hook", WebhookFormat::json, false}};
        settings_.kinds = everyKind();
        watch_->setSettings(settings_);
    }

    // The watch goes first because its enqueue callback uses dispatcher_.
    ~Harness() {
        watch_.reset();
        dispatcher_.reset();
    }

    // The watch's tick and the queue's sends at `when`.
    void tickAt(std::int64_t when) {
        // The clock moves before the tick, so that messages queued by the tick and the sends that
        // follow see the same time. The loop below ends once nothing is waiting or the next send
        // lies in the future.
        clock_.now = at(when);
        watch_->tick(clock_.now);
        // Each run sends what is due and says when the next send is due.
        for (auto next = dispatcher_->runDue(); next && *next <= clock_.now; next = dispatcher_->runDue()) {
        }
    }

    std::vector<std::string> textsTo(const std::string& channel) const {
        std::vector<std::string> out;
        for (const auto& s : sender_.sent())
            if (s.channel == channel) out.push_back(s.text);
        return out;
    }

    // Members are destroyed in reverse order, so this one, declared first, goes last. Moving it
    // below env_ would reload the zone while TZ still held the test's value.
    struct ZoneReset {
        ~ZoneReset() { ::tzset(); }
    } zoneReset_;  // after env_ has put TZ back
    corvane::testing::ScopedEnv env_;
    corvane::testing::TempDir dir_;
    // Declared before sender_, which is built from it.
    testing::FakeClock clock_;
    testing::FakeSender sender_{clock_};
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<PhoneWatch> watch_;
    NotifySettings settings_;
    std::vector<WallClock::time_point> dayAsked_;
};

// Harness is kept apart from the fixture so that a test can also build fresh ones of its own, as
// the table of cases below does.
class PhoneWatchTest : public ::testing::Test, protected Harness {};

TEST_F(PhoneWatchTest, AStoppedDeviceGivesExactlyOneMessagePerChannel) {
    watch_->observe(change("127.0.0.1:4028", "S19 A", AlertKind::offline, true, T0, T0));
    tickAt(T0 + 1);
    EXPECT_TRUE(sender_.sent().empty()) << "gathered for a few seconds first";
    // One tick a second for about two minutes, so a repeated message would have time to show up in
    // the counts.
    for (std::int64_t t = T0 + 2; t < T0 + 120; t += 1) tickAt(t);
    // Polls go on failing; the alert is in progress, not started again.
    ASSERT_EQ(textsTo("telegram").size(), 1u);
    ASSERT_EQ(textsTo("webhook:0").size(), 1u);
    const std::string text = textsTo("telegram")[0];
    EXPECT_NE(text.find("Offline"), std::string::npos) << text;
    EXPECT_NE(text.find("S19 A (127.0.0.1:4028)"), std::string::npos) << text;
    EXPECT_NE(text.find("Grupo: Sala 2"), std::string::npos) << text;
    // T0 is 22:13 UTC, which is 19:13 in São Paulo.
    EXPECT_NE(text.find("Desde 14/11/2023 19:13"), std::string::npos) << text;
    EXPECT_EQ(text.find("http"), std::string::npos) << "no links: " << text;
}

TEST_F(PhoneWatchTest, LimitsKindsAndEnds) {
    const std::string dev = "127.0.0.1:4028";
    struct Case {
        const char* name;
        std::vector<AlertKind> kinds;
        std::vector<fleet::FleetEvent> events;
        // Each entry is only the beginning of a text; an empty list means that nothing may be
        // sent.
        std::vector<std::string> expected;  // what each channel hears, in order
    };
    const Case cases[] = {
        {"a kind the user left out", {AlertKind::overheat}, {change(dev, "A", AlertKind::offline, true, T0, T0)}, {}},
        {"back online: told as resolved",
         everyKind(),
         {change(dev, "A", AlertKind::offline, true, T0, T0), change(dev, "A", AlertKind::offline, false, T0, T0 + 600)},
         {"Offline: ", "Offline resolvido: A (127.0.0.1:4028) voltou ao normal depois de 10 min"}},
        {"flapping within 15 minutes: one start, its end, no second start",
         everyKind(),
         {change(dev, "A", AlertKind::offline, true, T0, T0), change(dev, "A", AlertKind::offline, false, T0, T0 + 60),
          change(dev, "A", AlertKind::offline, true, T0 + 120, T0 + 120),
          change(dev, "A", AlertKind::offline, false, T0 + 120, T0 + 180)},
         {"Offline: ", "Offline resolvido: "}},
        {"an end whose start was not told is not told either",
         everyKind(),
         {change(dev, "A", AlertKind::overheat, false, T0 - 3600, T0)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case keeps one case's remembered alerts and sent messages from
        // affecting the next.
        Harness fresh;
        NotifySettings s = fresh.settings_;
        s.kinds = c.kinds;
        fresh.watch_->setSettings(s);
        std::int64_t t = T0;
        for (const fleet::FleetEvent& e : c.events) {
            // Time runs in steps of 5 seconds up to the event's own moment before the event is
            // observed. For the end at T0 + 600 the last tick before it is at T0 + 595, so the
            // start has long been sent by then.
            for (; t < std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count(); t += 5) {
                fresh.tickAt(t);
            }
            fresh.watch_->observe(e);
        }
        // Two more minutes let the last event's message leave the queue, or show that none comes.
        for (const std::int64_t end = t + 120; t < end; t += 5) fresh.tickAt(t);
        for (const char* channel : {"telegram", "webhook:0"}) {
            const auto got = fresh.textsTo(channel);
            // The sizes must match before the loop indexes expected by the position in got.
            ASSERT_EQ(got.size(), c.expected.size()) << channel;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(got[i].starts_with(c.expected[i])) << got[i];
            }
        }
    }
}

TEST_F(PhoneWatchTest, AMassOutageIsOneMessagePerChannel) {
    // All twelve alerts are observed with no tick between them, so they are gathered together.
    for (int i = 1; i <= 12; ++i) {
        watch_->observe(change("127.0.0." + std::to_string(i) + ":4028", "M" + std::to_string(i), AlertKind::offline,
                               true, T0, T0));
    }
    for (std::int64_t t = T0; t < T0 + 60; ++t) tickAt(t);
    ASSERT_EQ(textsTo("telegram").size(), 1u);
    ASSERT_EQ(textsTo("webhook:0").size(), 1u);
    // Three names are written out and the rest counted: 12 - 3 = 9.
    EXPECT_TRUE(textsTo("telegram")[0].starts_with("12 mineradoras ficaram offline: M1, M2, M3 e mais 9"))
        << textsTo("telegram")[0];
    // Each alert's line in the log shows the one message that told of it.
    for (const char* device : {"127.0.0.1:4028", "127.0.0.12:4028"}) {
        SCOPED_TRACE(device);
        // An alert is looked up by device, kind and start time. The second device is one of the
        // nine not named in the text, yet it has a row for each channel too.
        const auto told = dispatcher_->deliveries({AlertRef{device, "offline", T0}});
        ASSERT_TRUE(told) << told.error().text();
        ASSERT_EQ(told->size(), 2u);
        EXPECT_EQ((*told)[0].channel, "telegram");
        EXPECT_EQ((*told)[0].state, RowState::sent);
        EXPECT_EQ((*told)[1].channel, "webhook:0");
    }
}

TEST_F(PhoneWatchTest, AnAlertStartedJustBeforeARestartIsNotToldAgain) {
    // The earlier start lies 5 minutes back, inside the 15 minutes in which a new start of the
    // same alert stays untold.
    watch_->rememberEarlier({desktop::AlertStart{"127.0.0.1:4028", "A", AlertKind::offline, at(T0 - 300), 5.0}});
    watch_->observe(change("127.0.0.1:4028", "A", AlertKind::offline, true, T0, T0));
    for (std::int64_t t = T0; t < T0 + 60; t += 5) tickAt(t);
    EXPECT_TRUE(sender_.sent().empty());
}

TEST_F(PhoneWatchTest, TheEndOfAnAlertToldBeforeARestartIsTold) {
    // The start time given here equals the since of the end below, which marks that end as
    // belonging to an alert already told.
    watch_->rememberTold("127.0.0.1:4028", AlertKind::overheat, at(T0 - 600));
    watch_->observe(change("127.0.0.1:4028", "A", AlertKind::overheat, false, T0 - 600, T0));
    // Another alert that ends, whose start was not told.
    watch_->observe(change("127.0.0.1:4028", "A", AlertKind::offline, false, T0 - 600, T0));
    for (std::int64_t t = T0; t < T0 + 60; t += 5) tickAt(t);
    ASSERT_EQ(textsTo("telegram").size(), 1u);
    EXPECT_TRUE(textsTo("telegram")[0].starts_with(
        "Superaquecimento resolvido: A (127.0.0.1:4028) voltou ao normal depois de 10 min."))
        << textsTo("telegram")[0];
}

TEST_F(PhoneWatchTest, TheDailySummaryGoesOnceADayAtItsTime) {
    // Minutes after local midnight: 7 * 60 + 30 = 450, that is 07:30.
    settings_.dailySummaryMinute = 7 * 60 + 30;
    watch_->setSettings(settings_);
    // 2023-11-15 07:29:00 -03:00 is 10:29 UTC.
    const std::int64_t before = 1'700'044'140;
    // Ticks run from 07:29:00 to 07:38:30, so the summary's time is crossed once and many later
    // ticks must not send it again.
    for (std::int64_t t = before; t < before + 600; t += 30) tickAt(t);
    ASSERT_EQ(textsTo("telegram").size(), 1u);
    const std::string text = textsTo("telegram")[0];
    EXPECT_TRUE(text.starts_with("Resumo do dia 15/11/2023 (até 07:30)")) << text;
    EXPECT_NE(text.find("812 TH/s"), std::string::npos) << text;
    EXPECT_NE(text.find("8 online, 1 offline"), std::string::npos) << text;
    EXPECT_NE(text.find("Offline 2"), std::string::npos) << text;
    ASSERT_EQ(dayAsked_.size(), 1u);
    // before + 60 is 07:30 local; taking off seven and a half hours gives 00:00 of the same day.
    EXPECT_EQ(dayAsked_[0], at(before + 60 - 7 * 3600 - 30 * 60)) << "from local midnight";
    // The next day at the same time, once more; a run that starts long
    // after the time waits for the next day.
    for (std::int64_t t = before + 86400; t < before + 86400 + 600; t += 30) tickAt(t);
    EXPECT_EQ(textsTo("telegram").size(), 2u);
    // These ticks begin at 08:29 local on the third day, almost an hour late, and the count stays
    // at two.
    for (std::int64_t t = before + 2 * 86400 + 3600; t < before + 2 * 86400 + 7200; t += 30) tickAt(t);
    EXPECT_EQ(textsTo("telegram").size(), 2u);
}

TEST_F(PhoneWatchTest, NothingIsQueuedWithoutAChannel) {
    NotifySettings none;
    none.kinds = everyKind();
    // The dispatcher still has both channels from the harness, so the silence comes from the
    // watch's settings, which name none. Having no channel is not an error either.
    watch_->setSettings(none);
    watch_->observe(change("127.0.0.1:4028", "A", AlertKind::offline, true, T0, T0));
    for (std::int64_t t = T0; t < T0 + 60; t += 5) tickAt(t);
    EXPECT_TRUE(sender_.sent().empty());
    EXPECT_FALSE(watch_->lastError());
}

}  // namespace
}  // namespace corvane::monitor::notify
