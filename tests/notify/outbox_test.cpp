// The delivery queue on a real history file: order per channel, back-off,
// giving up, restarts, and the crash between a send and its record.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/notify/dispatcher.h"
#include "monitor/notify/outbox.h"
#include "notify_fakes.h"
#include "test_env.h"

namespace corvane::monitor::notify {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSender;
using testing::T0;
using testing::textMessage;

// The file, the clock and the fake sender live through the whole test, while dispatcher_ is
// replaced at each restart(). It is declared last so that it is destroyed first, before the things
// it uses.
class OutboxTest : public ::testing::Test {
protected:
    std::string path() const { return dir_ / "history.sqlite3"; }

    // A failed open is reported and gives null, so the test shows the error text before anything
    // uses the result.
    std::unique_ptr<Outbox> openOutbox() {
        auto outbox = Outbox::open(path(), 200ms);
        EXPECT_TRUE(outbox) << outbox.error().text();
        return outbox ? std::move(*outbox) : nullptr;
    }

    // A dispatcher over the file as a new run of the agent opens it.
    void restart(std::vector<Channel> channels = {testing::telegram()}, Sender sender = {}) {
        // Lets go of the old dispatcher and its outbox first. Assigning the new one directly would
        // open the file a second time while the old one still had it.
        dispatcher_.reset();
        DispatcherOptions options;
        // Reads the clock at every call, so moving clock_ takes effect in a dispatcher that
        // already exists.
        options.now = [this] { return clock_.now; };
        // Without a sender of its own the test gets the recording one, which keeps its counts
        // across restarts.
        dispatcher_ = std::make_unique<Dispatcher>(openOutbox(), sender ? sender : sender_.sender(), options);
        // With false, messages for channels not in the list stay queued; with true, as after a
        // change of settings, they are dropped.
        dispatcher_->setChannels(std::move(channels), false);
    }

    Dispatcher& dispatcher() { return *dispatcher_; }

    std::vector<std::string> textsTo(const std::string& channel) const {
        std::vector<std::string> out;
        for (const auto& s : sender_.sent())
            if (s.channel == channel) out.push_back(s.text);
        return out;
    }

    // Runs the due sends as the worker would, moving the clock to each next
    // try, until nothing waits or `limit` has passed.
    void runUntilIdle(std::chrono::seconds limit) {
        const auto end = clock_.now + limit;
        for (;;) {
            // Sends what is due and returns the time of the next try, or nothing when no message
            // waits.
            const auto next = dispatcher_->runDue();
            // A try exactly at the end still runs. When the next one is later, the clock stays at
            // the last try and is not moved to the end.
            if (!next || *next > end) return;
            // The clock never goes back: a try whose time has already passed is simply run in the
            // next round.
            if (*next > clock_.now) clock_.now = *next;
        }
    }

    // A failed read is reported and gives an empty list, on which the callers' at(0) throws and
    // ends the test.
    std::vector<Delivery> deliveriesOf(const AlertRef& alert) {
        auto d = dispatcher_->deliveries({alert});
        EXPECT_TRUE(d) << d.error().text();
        return d ? *d : std::vector<Delivery>{};
    }

    corvane::testing::TempDir dir_;
    FakeClock clock_;
    FakeSender sender_{clock_};
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(OutboxTest, EachChannelGetsEveryMessageInOrder) {
    restart({testing::telegram(), testing::webhook(0, "https://127.0.0.1:9/hook")});
    for (const char* text : {"um", "dois", "três"}) ASSERT_FALSE(dispatcher().enqueue(textMessage(text), {}));
    runUntilIdle(1min);
    const std::vector<std::string> expected{"um", "dois", "três"};
    // Each channel keeps its own order and gets its own copy of each message.
    EXPECT_EQ(textsTo("telegram"), expected);
    EXPECT_EQ(textsTo("webhook:0"), expected);
}

TEST_F(OutboxTest, RetriesWithDoublingDelaysAndKeepsTheOrderBehindAFailure) {
    restart();
    sender_.setDown(true);
    ASSERT_FALSE(dispatcher().enqueue(textMessage("primeira"), {}));
    ASSERT_FALSE(dispatcher().enqueue(textMessage("segunda"), {}));
    // Down for 30 minutes: tries at 0, 5, 15, 35, 75, 155, 315, 635, 1235 s, then every 600 s.
    runUntilIdle(30min);
    // The delays 5, 10, 20 and so on add up to 635 s after seven failures, and from there each is
    // 600 s. The try after 1235 s would be at 1835 s, past the 1800 s limit. All nine tries belong
    // to the first message; a try of the second would show up as an extra entry.
    const std::vector<std::int64_t> expected{T0,       T0 + 5,   T0 + 15,  T0 + 35, T0 + 75,
                                             T0 + 155, T0 + 315, T0 + 635, T0 + 1235};
    EXPECT_EQ(sender_.triedAt(), expected);
    EXPECT_TRUE(sender_.sent().empty());
    // Back up: the next try delivers both, the older first.
    sender_.setDown(false);
    // The clock stands at T0 + 1235 and the next try is due at T0 + 1835, exactly the ten minutes
    // allowed here, which runUntilIdle() still includes.
    runUntilIdle(10min);
    EXPECT_EQ(textsTo("telegram"), (std::vector<std::string>{"primeira", "segunda"}));
}

TEST_F(OutboxTest, RetryDelaysDoubleUpToTenMinutes) {
    // Uses the default options, so this test also fixes their values.
    const DispatcherOptions options;
    // The delay is 5 s doubled for each failure after the first: seven give 5 * 64 = 320 s. Eight
    // would give 640 s and are held at 600, as are fifty, where unchecked doubling would be far
    // out of range.
    const struct {
        int failures;
        std::chrono::seconds delay;
    } cases[] = {{1, 5s}, {2, 10s}, {3, 20s}, {7, 320s}, {8, 600s}, {50, 600s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(retryDelay(c.failures, options), c.delay);
    }
}

TEST_F(OutboxTest, GivesUpAfterADayWithTheLastErrorAndGoesOnWithTheNext) {
    restart();
    sender_.setDown(true);
    const AlertRef alert{"127.0.0.1:4028", "offline", T0};
    ASSERT_FALSE(dispatcher().enqueue(textMessage("velha"), {alert}));
    // With tries every 600 s from T0 + 1235, the last one within 23 hours is at T0 + 82235. The
    // next, at T0 + 82835, is past 82800 s, which is why nextTry is checked to be later than that.
    runUntilIdle(23h);
    ASSERT_EQ(deliveriesOf(alert).size(), 1u);
    EXPECT_EQ(deliveriesOf(alert)[0].state, RowState::waiting);
    EXPECT_GT(deliveriesOf(alert)[0].nextTry, T0 + 23 * 3600);

    ASSERT_FALSE(dispatcher().enqueue(textMessage("nova"), {}));
    // Counted from the last try, not from the 23 hour mark: T0 + 82235 plus 4200 s reaches T0 +
    // 86435, just past the full day of 86400 s.
    runUntilIdle(1h + 10min);
    const Delivery gaveUp = deliveriesOf(alert).at(0);
    EXPECT_EQ(gaveUp.state, RowState::failed);
    // The row keeps the text of the last failed send, so the log can say why the message was given
    // up.
    EXPECT_EQ(gaveUp.error, "conexão recusada por telegram");
    ASSERT_TRUE(gaveUp.done);
    EXPECT_GE(*gaveUp.done, T0 + 24 * 3600);
    // Tries are 600 s apart, so giving up comes less than one such step after the day is over.
    EXPECT_LT(*gaveUp.done, T0 + 24 * 3600 + 600);

    // The message queued behind it is not held up by it any longer.
    sender_.setDown(false);
    // The second message was queued 23 hours later and has its own day, so it is still waiting and
    // goes out now.
    runUntilIdle(30min);
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"nova"});
}

TEST_F(OutboxTest, APermanentFailureIsGivenUpAtOnce) {
    restart();
    // The second argument makes the failures permanent, which must skip the retries altogether.
    sender_.setDown(true, true);
    const AlertRef alert{"127.0.0.1:4028", "offline", T0};
    ASSERT_FALSE(dispatcher().enqueue(textMessage("token recusado"), {alert}));
    runUntilIdle(1h);
    // An hour leaves room for several retries, so a count of one shows that none was planned.
    EXPECT_EQ(sender_.tries(), 1);
    EXPECT_EQ(deliveriesOf(alert).at(0).state, RowState::failed);
}

// The second dispatcher knows the message only from the file, including when it is due.
TEST_F(OutboxTest, ARestartResumesWhatWasWaiting) {
    restart();
    sender_.setDown(true);
    ASSERT_FALSE(dispatcher().enqueue(textMessage("antes"), {}));
    runUntilIdle(1min);
    // Within a minute there are tries at 0, 5, 15 and 35 s; the next would be at 75 s.
    const int triesBefore = sender_.tries();
    EXPECT_GT(triesBefore, 1);

    // Moves past the saved time of the next try, so the message is due as soon as the new run
    // starts.
    clock_.advance(2h);
    sender_.setDown(false);
    restart();
    runUntilIdle(1min);
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"antes"});
    // The sender kept its count, so exactly one more try shows that the message was neither lost
    // nor sent twice.
    EXPECT_EQ(sender_.tries(), triesBefore + 1);
}

TEST_F(OutboxTest, AMessageLeftSendingByACrashIsSentOnceMore) {
    restart();
    const AlertRef alert{"127.0.0.1:4028", "offline", T0};
    // Closes the dispatcher's hold on the file, so the steps of a send can be done by hand on an
    // outbox of its own.
    dispatcher_.reset();
    {
        // The crash: marked as leaving, the outcome never recorded.
        auto outbox = openOutbox();
        ASSERT_FALSE(outbox->enqueue({"telegram"}, textMessage("talvez"), {alert}, T0));
        const auto heads = outbox->heads();
        ASSERT_TRUE(heads && heads->size() == 1);
        // The block ends here and closes the outbox, leaving the row marked as sending, just as if
        // the process had died.
        ASSERT_FALSE(outbox->markSending(heads->front().id));
    }
    restart();
    runUntilIdle(1min);
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"talvez"});
    runUntilIdle(1h);
    // The fake sender never saw the interrupted send, so this one try is the repeat after the
    // restart.
    EXPECT_EQ(sender_.tries(), 1);
    EXPECT_EQ(deliveriesOf(alert).at(0).state, RowState::sent);
}

// While the lock is held the row cannot be marked as sent. The dispatcher must then hold the
// outcome and write it later instead of sending again.
TEST_F(OutboxTest, ASendTheFileCouldNotRecordIsNotRepeated) {
    // Another connection takes the file's write lock while the message is
    // on its way, so that its outcome cannot be written.
    sqlite3* locker = nullptr;
    const Sender send = sender_.sender();
    bool locked = false;
    restart({testing::telegram()}, [&](const Channel& c, const Message& m, std::chrono::milliseconds t) {
        const SendOutcome outcome = send(c, m, t);
        // Only the first send takes the lock. A repeat would pass through here without a second
        // BEGIN and show up in the number of tries.
        if (!locked) {
            EXPECT_EQ(sqlite3_open(path().c_str(), &locker), SQLITE_OK);
            // An exclusive transaction keeps other connections from writing until the COMMIT
            // further down.
            EXPECT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            locked = true;
        }
        return outcome;
    });
    const AlertRef alert{"127.0.0.1:4028", "offline", T0};
    ASSERT_FALSE(dispatcher().enqueue(textMessage("uma vez"), {alert}));
    dispatcher().runDue();
    ASSERT_TRUE(locked);
    clock_.advance(1min);
    // The lock is still held a minute later, so the row is as unrecorded as before and a repeat
    // would be the easy mistake.
    dispatcher().runDue();
    EXPECT_EQ(sender_.tries(), 1) << "tried again while its outcome was not written";

    EXPECT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    clock_.advance(1min);
    runUntilIdle(1h);
    EXPECT_EQ(sender_.tries(), 1);
    // No new send took place, so the state can only come from the outcome the dispatcher had kept.
    EXPECT_EQ(deliveriesOf(alert).at(0).state, RowState::sent);
}

// After one interruption a repeat is worth the risk of a double message; after a second the
// message is given up, so that one which ends the process each time cannot go on for ever.
TEST_F(OutboxTest, AMessageInterruptedTwiceIsNotSentAThirdTime) {
    const AlertRef alert{"127.0.0.1:4028", "offline", T0};
    for (int crash = 0; crash < 2; ++crash) {
        // A run that starts as the dispatcher does, then ends mid-send.
        auto outbox = openOutbox();
        // Has to run before heads(): in the second round it brings back the message that the first
        // left marked as sending, so that it can be picked again.
        ASSERT_FALSE(outbox->recoverInterrupted());
        // The message is queued once; the second round must find that same row.
        if (crash == 0) {
            ASSERT_FALSE(outbox->enqueue({"telegram"}, textMessage("talvez"), {alert}, T0));
        }
        const auto heads = outbox->heads();
        ASSERT_TRUE(heads && heads->size() == 1);
        ASSERT_FALSE(outbox->markSending(heads->front().id));
    }
    // The third start finds the message interrupted for the second time and closes it without
    // sending.
    restart();
    runUntilIdle(1h);
    // The two rounds above only marked the row, so any try counted here would come from the
    // restarted dispatcher.
    EXPECT_EQ(sender_.tries(), 0);
    const Delivery d = deliveriesOf(alert).at(0);
    EXPECT_EQ(d.state, RowState::failed);
    // Looks for one word only, to show that the row says why it failed without fixing the whole
    // text.
    EXPECT_NE(d.error.find("interrompido"), std::string::npos) << d.error;
}

TEST_F(OutboxTest, ARemovedOrRedirectedChannelDropsItsWaitingMessages) {
    restart({testing::telegram(), testing::webhook(0, "https://127.0.0.1:9/a"), testing::webhook(1, "https://127.0.0.1:9/b")});
    sender_.setDown(true);
    ASSERT_FALSE(dispatcher().enqueue(textMessage("presa"), {}));
    // All three channels have failed at least once and hold the message, waiting for another try.
    runUntilIdle(10s);
    // webhook:0 is gone and webhook:1 now posts elsewhere; the bot is as it was.
    dispatcher().setChannels({testing::telegram(), testing::webhook(1, "https://127.0.0.1:9/c")}, true);
    sender_.setDown(false);
    runUntilIdle(1h);
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"presa"});
    EXPECT_TRUE(textsTo("webhook:0").empty());
    // The id is unchanged but the address is not. The message was meant for the old address and
    // must not go to the new one.
    EXPECT_TRUE(textsTo("webhook:1").empty());
}

// Channels missing at start are treated unlike channels removed by a change of settings: secrets
// may just be unreadable for a while, so the queue is left alone.
TEST_F(OutboxTest, AChannelMissingAtStartKeepsItsMessagesUntilItIsBack) {
    restart();
    sender_.setDown(true);
    ASSERT_FALSE(dispatcher().enqueue(textMessage("espera"), {}));
    runUntilIdle(5s);
    // A run whose settings were read without the bot's token.
    restart({});
    sender_.setDown(false);
    runUntilIdle(1h);
    // Sending works again and an hour may pass, but without its channel the message has nowhere to
    // go and stays in the file.
    EXPECT_TRUE(sender_.sent().empty());
    dispatcher().setChannels({testing::telegram()}, false);
    runUntilIdle(1min);
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"espera"});
}

TEST_F(OutboxTest, MessagesSurviveTheQueueWhole) {
    Message m = textMessage("Texto com \"aspas\" e acentuação");
    m.device = "127.0.0.1:4028";
    m.name = "S19 Sala 2";
    m.group = "Sala 2";
    m.started = WallClock::time_point(std::chrono::seconds(T0));
    // Start and end lie on whole seconds, 90 apart, and have to come back exactly equal.
    m.ended = WallClock::time_point(std::chrono::seconds(T0 + 90));
    m.priority = 4;
    // Turns the message into the text form and back. The quotes and accented letters check that
    // the text is escaped properly on the way.
    const auto back = messageFromText(messageText(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, m.text);
    EXPECT_EQ(back->name, m.name);
    EXPECT_EQ(back->group, m.group);
    EXPECT_EQ(back->started, m.started);
    EXPECT_EQ(back->ended, m.ended);
    EXPECT_EQ(back->priority, 4);
    // Text that cannot be read gives an empty result, so one bad row need not stop the caller.
    EXPECT_FALSE(messageFromText("não é json"));
}

// The only test here with the real clock and the dispatcher's own thread; the others call runDue()
// themselves.
TEST_F(OutboxTest, TheWorkerThreadDeliversWithoutBeingAsked) {
    dispatcher_ = std::make_unique<Dispatcher>(openOutbox(), sender_.sender());
    dispatcher_->setChannels({testing::telegram()}, false);
    dispatcher_->start();
    ASSERT_FALSE(dispatcher_->enqueue(textMessage("já"), {}));
    // Waits up to 200 times 10 ms, about two seconds, and leaves as soon as the message has gone
    // out.
    for (int i = 0; i < 200 && sender_.sent().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Stops the worker before the result is compared, so nothing is still being sent.
    dispatcher_->stop();
    EXPECT_EQ(textsTo("telegram"), std::vector<std::string>{"já"});
}

}  // namespace
}  // namespace corvane::monitor::notify
