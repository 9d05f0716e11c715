/*
 * Runs the real poller against fake miners on loopback addresses and checks when it contacts them,
 * what it reports and how it copes with failures, odd firmware and its own limits. PollerRun
 * starts a poller and stores each result with its arrival time under a mutex, and the tests work
 * on copies of that list. The fake miners keep the requests they received, so a test can compare
 * what was sent with what was reported. A target's id ties the two sides together. Tests that
 * study the requests in detail first let the run go out of scope, which stops the poller and
 * settles the lists.
 */
#include "monitor/poll/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "fake_miner.h"
#include "firmware_replies.h"
#include "test_env.h"
#include "time_limits.h"

namespace corvane::monitor::poll {
namespace {

using namespace std::chrono_literals;
using miners::Family;
using testing::eventually;
using testing::FakeMiner;
using testing::respondAs;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

PollTarget targetOf(const FakeMiner& miner) { return PollTarget{miner.id(), miner.address(), miner.port()}; }

// Rebuilds the text of a joined request, to compare with what a fake miner received: {"a", "b"}
// gives "a+b", one command stays as it is, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& c : commands) out += (out.empty() ? "" : "+") + c;
    return out;
}

// Cuts off fractions of a millisecond, so 199.9 ms counts as 199. The result is negative when b is
// earlier than a; callers that don't know the order take the absolute value.
Ms msBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration_cast<Ms>(b - a); }

// A poller and every result it reported, with the time it arrived.
class PollerRun {
public:
    // The arrival time comes from the steady clock, so gaps between results don't jump when the
    // system's time is set. It is separate from the result's own time, which is on the wall clock.
    struct Seen {
        PollResult result;
        Clock::time_point at;
    };

    // The callback holds this object's address and uses the mutex and the list. Both are
    // constructed before this body runs, so they are ready before the poller exists.
    explicit PollerRun(PollerOptions options) {
        auto started = Poller::start(options, [this](const PollResult& result) {
            std::lock_guard lock(m_);
            seen_.push_back(Seen{result, Clock::now()});
        });
        // Throws because a fatal gtest assertion can't be used in a constructor. The destructor
        // doesn't run for an object whose constructor threw, so it never meets the empty poller_.
        if (!started) throw std::runtime_error(started.error().text());
        poller_ = std::move(*started);
    }
    // Stopping comes first, while the list and the mutex that the callback uses still exist. A
    // test may already have called stop() itself, so a second call has to be harmless.
    ~PollerRun() { poller_->stop(); }

    Poller& operator*() { return *poller_; }
    Poller* operator->() { return poller_.get(); }

    // Gives the results of one miner in the order they arrived. The tests measure gaps between
    // neighbours and so depend on that order.
    std::vector<Seen> results(const std::string& id) const {
        std::lock_guard lock(m_);
        std::vector<Seen> out;
        for (const auto& s : seen_) {
            if (s.result.id == id) out.push_back(s);
        }
        return out;
    }
    std::size_t count(const std::string& id) const { return results(id).size(); }
    // Counts on a copy, with the lock already released. Failures are left out, so this can be
    // lower than count() for the same id.
    std::size_t successes(const std::string& id) const {
        const auto all = results(id);
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [](const Seen& s) { return s.result.snapshot.has_value(); }));
    }
    // Takes no id, so it also shows results for miners a test didn't expect to hear from.
    std::vector<Seen> all() const {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    mutable std::mutex m_;
    std::vector<Seen> seen_;
    std::unique_ptr<Poller> poller_;  // last: stopped before the results go
};

// Sets only the interval and leaves the other options at their defaults; tests that need other
// limits change them on the returned value.
PollerOptions every(Ms interval) {
    PollerOptions options;
    options.interval = interval;
    return options;
}

TEST(Poller, KeepsTheIntervalAndSpreadsTheMinersOverIt) {
    FakeMiner a(respondAs(testing::antminerS9()), "127.0.5.11");
    FakeMiner b(respondAs(testing::antminerS9()), "127.0.5.12");
    FakeMiner c(respondAs(testing::antminerS9()), "127.0.5.13");
    {
        PollerRun run(every(200ms));
        run->setTargets({targetOf(a), targetOf(b), targetOf(c)});
        // 2,100 ms has room for turns at 0, 200, 400 and so on up to 2,000 ms, which makes the
        // upper bound of 11 polls below. The half interval left over keeps the end away from a
        // turn.
        std::this_thread::sleep_for(2100ms);
        for (const FakeMiner* miner : {&a, &b, &c}) {
            for (const auto& seen : run.results(miner->id())) {
                ASSERT_TRUE(seen.result.snapshot.has_value()) << seen.result.snapshot.error().text();
                EXPECT_EQ(seen.result.family, Family::antminer);
            }
        }
    }

    const std::string identifyRequest = joined(miners::identifyCommands());
    // Only requests with exactly this text count as regular polls below, which keeps the
    // identification out of the gaps.
    const std::string pollRequest = joined(miners::pollCommands(Family::antminer));
    std::vector<Clock::time_point> lastPolls;
    for (const FakeMiner* miner : {&a, &b, &c}) {
        SCOPED_TRACE(miner->id());
        const auto requests = miner->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().command, identifyRequest);
        std::vector<Clock::time_point> polls;
        for (const auto& r : requests) {
            if (r.command == pollRequest) polls.push_back(r.at);
        }
        // The first poll at once, then one every 200 ms.
        EXPECT_GE(polls.size(), 8u);
        EXPECT_LE(polls.size(), 11u);
        ASSERT_GE(polls.size(), 2u);
        // The schedule keeps its beat: a poll that comes late (a busy
        // machine) shortens the gap after it, and no poll comes twice.
        for (std::size_t i = 1; i < polls.size(); ++i) {
            const Ms gap = msBetween(polls[i - 1], polls[i]);
            EXPECT_GE(gap, 100ms);
            EXPECT_LE(gap, 200ms + corvane::testing::scaledLimit(100ms));
        }
        // n polls have n - 1 gaps between them: ten polls spanning 1,800 ms give a mean of 200.
        // The assertion of at least two polls keeps the divisor above zero.
        const Ms mean = msBetween(polls.front(), polls.back()) / static_cast<int>(polls.size() - 1);
        EXPECT_GE(mean, 190ms);
        EXPECT_LE(mean, 200ms + corvane::testing::scaledLimit(20ms));
        // The last poll is used because the first ones come at once for all three miners and say
        // nothing about their places in the interval.
        lastPolls.push_back(polls.back());
    }
    // Not all in one burst: each miner at its own place in the interval, at
    // least 25 ms from the others (a slower build drifts more; a burst would
    // still show as a millisecond or two).
    const long fewestApart = 25 / corvane::testing::timeScale();
    for (std::size_t i = 0; i < lastPolls.size(); ++i) {
        for (std::size_t j = i + 1; j < lastPolls.size(); ++j) {
            // The interval is treated as a circle. Polls 390 ms apart leave 190 after the modulo,
            // but that is only 10 ms short of a full turn, so the smaller of 190 and 10 counts and
            // the pair fails the 25 ms check.
            const auto apart = std::abs(msBetween(lastPolls[i], lastPolls[j]).count()) % 200;
            EXPECT_GE(std::min<long>(apart, 200 - apart), fewestApart) << i << " and " << j;
        }
    }
}

// Forty miners in a 400 ms interval: their turns come a few milliseconds
// apart, and many fall due on the same wake-up of the poller. Each still
// gets one poll an interval, never two close together, and none drifts.
TEST(Poller, KeepsEveryMinerOnTimeWhenTheirTurnsCrowdTogether) {
    std::vector<std::unique_ptr<FakeMiner>> miners;
    std::vector<PollTarget> targets;
    for (int i = 0; i < 40; ++i) {
        miners.push_back(
            std::make_unique<FakeMiner>(respondAs(testing::antminerS9()), "127.0.5." + std::to_string(100 + i)));
        targets.push_back(targetOf(*miners.back()));
    }
    {
        PollerRun run(every(400ms));
        run->setTargets(targets);
        // 3,300 ms has room for turns at 0, 400 and so on up to 3,200 ms, nine in all, which is
        // the upper bound below.
        std::this_thread::sleep_for(3300ms);
    }
    const std::string pollRequest = joined(miners::pollCommands(Family::antminer));
    for (const auto& miner : miners) {
        SCOPED_TRACE(miner->id());
        std::vector<Clock::time_point> polls;
        for (const auto& r : miner->requests()) {
            if (r.command == pollRequest) polls.push_back(r.at);
        }
        // The first at once, then one every 400 ms.
        EXPECT_GE(polls.size(), 7u);
        EXPECT_LE(polls.size(), 9u);
        // The mean below divides by the number of polls less two, so two polls would mean a
        // division by zero.
        ASSERT_GE(polls.size(), 3u);
        // From the second poll on each keeps its place in the interval.
        for (std::size_t i = 2; i < polls.size(); ++i) {
            const Ms gap = msBetween(polls[i - 1], polls[i]);
            EXPECT_GE(gap, 300ms);
            EXPECT_LE(gap, 400ms + corvane::testing::scaledLimit(100ms));
        }
        // Measured from the second poll, as the gaps are: with nine polls there are seven gaps
        // from polls[1] to the last, and 2,800 ms over them gives 400.
        const Ms mean = msBetween(polls[1], polls.back()) / static_cast<int>(polls.size() - 2);
        EXPECT_GE(mean, 390ms);
        EXPECT_LE(mean, 400ms + corvane::testing::scaledLimit(20ms));
    }
}

TEST(Poller, PollsANewTargetAtOnce) {
    FakeMiner a(respondAs(testing::antminerS9()), "127.0.5.21");
    FakeMiner b(respondAs(testing::antminerS9()), "127.0.5.22");
    // With a 10 s interval no second turn falls due during the test, so a quick contact can only
    // come from the change of targets.
    PollerRun run(every(10s));
    run->setTargets({targetOf(a)});
    ASSERT_TRUE(eventually([&] { return run.count(a.id()) == 1; }));
    EXPECT_EQ(run.successes(a.id()), 1u);
    // Taken after the first result, when the requests of that poll are done. A baseline is used
    // because one poll may need more than one request.
    const std::size_t aRequests = a.requestCount();

    // Read before the call, so the 150 ms below also cover handing the change to the poller.
    const auto added = Clock::now();
    run->setTargets({targetOf(a), targetOf(b)});
    ASSERT_TRUE(eventually([&] { return b.requestCount() > 0; }));
    EXPECT_LT(msBetween(added, b.requests().front().at), 150ms);
    ASSERT_TRUE(eventually([&] { return run.count(b.id()) == 1; }));
    EXPECT_EQ(run.successes(b.id()), 1u);
    // The one already listed keeps its rhythm.
    EXPECT_EQ(a.requestCount(), aRequests);
}

TEST(Poller, NoLongerContactsARemovedTarget) {
    FakeMiner a(respondAs(testing::antminerS9()), "127.0.5.23");
    // Removed while its exchange is in flight.
    FakeMiner slow(
        [](const std::string& command) {
            auto answer = respondAs(testing::antminerS9())(command);
            answer.delay = 700ms;
            return answer;
        },
        "127.0.5.24");
    PollerRun run(every(150ms));
    run->setTargets({targetOf(a), targetOf(slow)});
    // At this point the slow miner has its request but holds its answer back for 700 ms, so the
    // removal meets an open exchange.
    ASSERT_TRUE(eventually([&] { return run.successes(a.id()) >= 2 && slow.requestCount() == 1; }));

    run->setTargets({});
    std::this_thread::sleep_for(50ms);  // the change reaches the poller's thread
    const std::size_t aRequests = a.requestCount();
    const std::size_t aResults = run.count(a.id());
    // Longer than the 700 ms delay, so the held-back answer would have shown up by now, and long
    // enough for six more turns of the other miner at 150 ms.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(a.requestCount(), aRequests);
    EXPECT_EQ(run.count(a.id()), aResults);
    EXPECT_EQ(slow.requestCount(), 1u);
    EXPECT_EQ(run.count(slow.id()), 0u);  // its abandoned exchange reports nothing
}

TEST(Poller, BacksOffAFailingMinerAndReturnsToTheIntervalWhenItAnswers) {
    // Atomic because the test changes it while the miner's responder reads it. It is declared
    // before the miner, whose responder refers to it, and so outlives it.
    std::atomic<bool> failing{true};
    FakeMiner miner(
        [&failing](const std::string& command) {
            if (failing) return FakeMiner::Answer{"", FakeMiner::End::none, FakeMiner::Then::reset};
            return respondAs(testing::antminerS9())(command);
        },
        "127.0.5.31");
    PollerOptions options = every(100ms);
    options.maxRetryDelay = 400ms;
    PollerRun run(options);
    run->setTargets({targetOf(miner)});
    // Six failures give the five gaps checked below. Those add up to 100 + 200 + 400 + 400 + 400 =
    // 1,500 ms, well inside the 5 s.
    ASSERT_TRUE(eventually([&] { return run.count(miner.id()) >= 6; }, 5s));
    failing = false;
    ASSERT_TRUE(eventually([&] { return run.successes(miner.id()) >= 4; }, 5s));

    const auto seen = run.results(miner.id());
    // The miner was switched over only after six results had arrived, so the first six are bound
    // to be failures.
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_FALSE(seen[i].result.snapshot.has_value());
        EXPECT_EQ(seen[i].result.snapshot.error().text(), "conexão reiniciada");
    }
    // Doubling from the interval up to the limit.
    const Ms expected[] = {100ms, 200ms, 400ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The windows are narrow enough not to overlap: 90 to 180 ms, 190 to 280 ms and 390 to 480
        // ms. A step that was skipped or repeated would land in the wrong one.
        const Ms gap = msBetween(seen[i].at, seen[i + 1].at);
        EXPECT_GE(gap, expected[i] - 10ms);
        EXPECT_LE(gap, expected[i] + 80ms);
    }
    // The gap between the last two results, with at least four successes recorded. The check on
    // the earlier of the two makes sure it starts at a success and not at the last failure.
    const Ms lastGap = msBetween(seen[seen.size() - 2].at, seen.back().at);
    EXPECT_TRUE(seen[seen.size() - 2].result.snapshot.has_value());
    // Back to the interval, far from the 400 ms of the back-off.
    EXPECT_GE(lastGap, 60ms);
    EXPECT_LE(lastGap, 250ms);
}

// A miner that answers, however unusably, is polled at the interval: backed
// off like a dead one, it would go unheard for longer than the offline time
// between two of its replies.
TEST(Poller, KeepsTheIntervalForAMinerThatAnswersUnusably) {
    struct Case {
        const char* name;
        FakeMiner::Answer answer;
    };
    const Case cases[] = {
        {"not JSON", {"<html><body>login</body></html>", FakeMiner::End::none, FakeMiner::Then::close}},
        {"every command refused",
         {R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"Invalid command","Description":"cgminer 4.9.2"}],"id":1})"}},
        {"a reply over the size limit", {std::string(4096, 'x'), FakeMiner::End::none, FakeMiner::Then::keepOpen}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMiner miner([&c](const std::string&) { return c.answer; }, "127.0.5." + std::to_string(41 + n++));
        PollerOptions options = every(100ms);
        // High enough for a back-off to show: doubling from 100 ms would give gaps of 100, 200,
        // 400, 800 and 1,600 ms, and the last three break the 250 ms limit below.
        options.maxRetryDelay = 1600ms;
        // Puts the 4,096-byte reply of the third case over the limit, while the replies of the
        // other two stay well under it.
        options.maxReplyBytes = 1024;
        PollerRun run(options);
        run->setTargets({targetOf(miner)});
        ASSERT_TRUE(eventually([&] { return run.count(miner.id()) >= 6; }, 5s));
        const auto seen = run.results(miner.id());
        ASSERT_FALSE(seen[0].result.snapshot.has_value());
        EXPECT_TRUE(answeredUnusably(seen[0].result.snapshot.error())) << seen[0].result.snapshot.error().text();
        // Backed off, the fifth gap would be 1,600 ms.
        for (std::size_t i = 1; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_LE(msBetween(seen[i].at, seen[i + 1].at), 250ms);
        }
    }
}

TEST(Poller, FallsBackToOneCommandPerRequestWhenJoinedOnesAreRefused) {
    struct Case {
        const char* name;
        testing::Firmware firmware;
        Family family;
    };
    // Each variant is a copy of a known firmware with only its reaction to joined commands
    // changed, so the expected family stays that of the original.
    auto antminerRefusing = testing::antminerS9();
    antminerRefusing.joined = testing::Firmware::Joined::refused;
    auto antminerClosing = testing::antminerS9();
    antminerClosing.joined = testing::Firmware::Joined::closed;
    auto antminerResetting = testing::antminerS9();
    antminerResetting.joined = testing::Firmware::Joined::reset;
    auto antminerNulEach = testing::antminerS9();
    antminerNulEach.joined = testing::Firmware::Joined::eachWithNul;
    // Closing is also how it answers a single command it lacks: the others still make the snapshot.
    auto whatsminerClosing = testing::whatsminerM30S();
    whatsminerClosing.joined = testing::Firmware::Joined::closed;
    whatsminerClosing.unknown = testing::Firmware::Unknown::closed;
    const Case cases[] = {
        {"Whatsminer refuses joined commands", testing::whatsminerM30S(), Family::whatsminer},
        {"a firmware of a family that takes them refuses", antminerRefusing, Family::antminer},
        {"a firmware closes without a reply", antminerClosing, Family::antminer},
        {"a firmware resets the connection", antminerResetting, Family::antminer},
        {"a firmware closes without a reply, also to the commands it lacks", whatsminerClosing, Family::whatsminer},
        {"a firmware ends each reply of a joined command with a NUL", antminerNulEach, Family::antminer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The address is the same in each round, but the poller is new, so what it learned about
        // the previous firmware is gone.
        FakeMiner miner(respondAs(c.firmware), "127.0.5.32");
        {
            PollerRun run(every(150ms));
            run->setTargets({targetOf(miner)});
            ASSERT_TRUE(eventually([&] { return run.count(miner.id()) >= 3; }));
            for (const auto& seen : run.results(miner.id())) {
                ASSERT_TRUE(seen.result.snapshot.has_value()) << seen.result.snapshot.error().text();
                EXPECT_EQ(seen.result.family, c.family);
            }
        }
        const auto requests = miner.requests();
        const auto& identify = miners::identifyCommands();
        // The loop below reads up to index identify.size(), so there must be one request more than
        // there are identification commands.
        ASSERT_GT(requests.size(), identify.size());
        EXPECT_EQ(requests[0].command, joined(identify));
        // After the one joined attempt the same commands follow singly and in the same order:
        // request 1 is command 0, request 2 is command 1.
        for (std::size_t i = 0; i < identify.size(); ++i) EXPECT_EQ(requests[i + 1].command, identify[i]);
        // Remembered: never joined again.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].command.find('+'), std::string::npos) << requests[i].command;
        }
    }
}

TEST(Poller, IdentifiesAgainWhenAnotherFirmwareAnswers) {
    FakeMiner miner(respondAs(testing::antminerS9()), "127.0.5.33");
    PollerRun run(every(150ms));
    run->setTargets({targetOf(miner)});
    ASSERT_TRUE(eventually([&] { return run.successes(miner.id()) >= 2; }));
    EXPECT_EQ(run.results(miner.id()).back().result.family, Family::antminer);

    // The address and port stay the same, so for the poller this is the same target suddenly
    // answering as another make.
    miner.setResponder(respondAs(testing::whatsminerM30S()));
    // Looks only at the newest result, since polls made around the change may still report the old
    // family or fail. The list can't be empty here: two successes were seen before the change.
    ASSERT_TRUE(eventually([&] {
        const auto seen = run.results(miner.id());
        return seen.back().result.family == Family::whatsminer && seen.back().result.snapshot.has_value();
    }));
    EXPECT_EQ(run.results(miner.id()).back().result.snapshot->make, "Whatsminer");
}

TEST(Poller, AMisbehavingMinerCostsOnlyItsOwnExchange) {
    struct Case {
        const char* name;
        FakeMiner::Answer answer;
        const char* failure;  // what its results say (the start of it)
    };
    // Each answer breaks off in its own way, and the expected text tells which limit or check
    // ended the exchange. The fourth sends 3 << 20 = 3,145,728 bytes without an end, which exceeds
    // the default reply limit.
    const Case cases[] = {
        {"silent", {"", FakeMiner::End::none, FakeMiner::Then::keepOpen}, "tempo esgotado"},
        {"slow", {testing::statusReply("SUMMARY", "{}"), FakeMiner::End::nul, FakeMiner::Then::keepOpen, 3s},
         "tempo esgotado"},
        {"half a reply, never closing",
         {R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"GHS 5s":1)", FakeMiner::End::none, FakeMiner::Then::keepOpen},
         "tempo esgotado"},
        {"megabytes", {std::string(3 << 20, 'x'), FakeMiner::End::none, FakeMiner::Then::keepOpen},
         "resposta grande demais"},
        {"garbage", {"\x16\x03\x01 not json at all", FakeMiner::End::nul, FakeMiner::Then::close},
         "resposta inválida"},
        {"reset", {"", FakeMiner::End::none, FakeMiner::Then::reset}, "conexão reiniciada"},
    };
    std::vector<std::unique_ptr<FakeMiner>> bad;
    std::vector<PollTarget> targets;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The answer is copied into the responder, so the fake miner doesn't depend on the table
        // of cases.
        bad.push_back(std::make_unique<FakeMiner>([answer = cases[i].answer](const std::string&) { return answer; },
                                                  "127.0.5." + std::to_string(50 + i)));
        targets.push_back(targetOf(*bad.back()));
    }
    FakeMiner good(respondAs(testing::antminerS9()), "127.0.5.49");
    targets.push_back(targetOf(good));

    PollerOptions options = every(200ms);
    options.exchangeTimeout = 800ms;
    PollerRun run(options);
    run->setTargets(targets);
    std::this_thread::sleep_for(2100ms);

    // About ten polls in 2.1 s; waiting on the bad miners' 800 ms limits
    // would leave three. A sanitizer build on a busy machine misses some.
    const auto polls = run.results(good.id());
    EXPECT_GE(polls.size(), corvane::testing::timeScale() > 1 ? 5u : 9u);
    // Turns at 0, 200 and so on up to 2,000 ms make 11, which leaves one result to spare.
    EXPECT_LE(polls.size(), 12u);
    for (const auto& seen : polls) EXPECT_TRUE(seen.result.snapshot.has_value());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto seen = run.results(bad[i]->id());
        // Without this a bad miner that was never reported would pass, as the loop below would
        // have nothing to check.
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen) {
            ASSERT_FALSE(s.result.snapshot.has_value());
            EXPECT_TRUE(s.result.snapshot.error().text().starts_with(cases[i].failure))
                << s.result.snapshot.error().text();
            // The 800 ms exchange limit plus 400 ms of slack. It stays well below the slow miner's
            // 3 s delay, so waiting for that answer would fail here.
            EXPECT_LT(s.result.took, 1200ms);
        }
    }
}

TEST(Poller, BoundsTheExchangesInFlight) {
    std::vector<std::unique_ptr<FakeMiner>> miners;
    std::vector<PollTarget> targets;
    for (int i = 0; i < 6; ++i) {
        miners.push_back(std::make_unique<FakeMiner>(
            [](const std::string& command) {
                auto answer = respondAs(testing::antminerS9())(command);
                // Keeps each exchange open long enough for polls to overlap; with instant answers
                // the limit might not be reached.
                answer.delay = 100ms;
                return answer;
            },
            "127.0.5." + std::to_string(70 + i)));
        targets.push_back(targetOf(*miners.back()));
    }
    // So long that no miner gets a second turn during the test, which makes six results the
    // complete set.
    PollerOptions options = every(10s);
    options.maxInFlight = 2;
    PollerRun run(options);
    run->setTargets(targets);
    ASSERT_TRUE(eventually([&] { return run.all().size() == 6; }));

    // Each poll from its start to its end; never more than two at a time.
    std::vector<std::pair<WallClock::time_point, int>> edges;
    for (const auto& seen : run.all()) {
        EXPECT_TRUE(seen.result.snapshot.has_value());
        // The result carries its end and its duration, so the start is the difference. Each poll
        // adds one at its start and takes one away at its end.
        edges.emplace_back(seen.result.at - seen.result.took, +1);
        edges.emplace_back(seen.result.at, -1);
    }
    std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
    int inFlight = 0;
    int most = 0;
    // The running sum is the number of open polls. Two polls from 0 to 100 ms and a third from 100
    // to 200 ms give 1, 2, 1, 0, 1, 0, so the peak is 2.
    for (const auto& [at, step] : edges) most = std::max(most, inFlight += step);
    // Equal, not at most: polling one miner at a time would keep the limit too, but wouldn't use
    // it.
    EXPECT_EQ(most, 2);
}

TEST(Poller, StopsWithinMillisecondsWithExchangesInFlight) {
    std::vector<std::unique_ptr<FakeMiner>> silent;
    std::vector<PollTarget> targets;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<FakeMiner>(
            [](const std::string&) { return FakeMiner::Answer{"", FakeMiner::End::none, FakeMiner::Then::keepOpen}; },
            "127.0.5." + std::to_string(80 + i)));
        targets.push_back(targetOf(*silent.back()));
    }
    PollerOptions options = every(100ms);
    // Far longer than the test, so no exchange can time out by itself and stop() has to end them.
    options.exchangeTimeout = 10s;
    PollerRun run(options);
    run->setTargets(targets);
    // Stopping before each miner has its request would measure a poller with less in flight than
    // intended.
    ASSERT_TRUE(eventually([&] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& m) { return m->requestCount() == 1; });
    }));
    const auto before = Clock::now();
    run->stop();
    EXPECT_LT(msBetween(before, Clock::now()), 50ms);
    // Exchanges cut off by the stop are dropped silently and not reported as failures.
    EXPECT_TRUE(run.all().empty());
}

TEST(Poller, IdentifiesAMinerOutsideTheRhythm) {
    FakeMiner miner(respondAs(testing::whatsminerM30S()), "127.0.5.91");
    PollerRun run(every(200ms));

    std::mutex m;
    std::vector<PollResult> found;
    const auto record = [&](const PollResult& result) {
        std::lock_guard lock(m);
        found.push_back(result);
    };
    run->identify(miner.address(), miner.port(), record);
    run->identify("127.0.5.92", 1, record);  // nothing listens there
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return found.size() == 2;
    }));
    // The two answers can arrive in either order. Sorted by id, the .91 address comes before the
    // .92 one.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    EXPECT_EQ(found[0].id, miner.id());
    EXPECT_EQ(found[0].family, Family::whatsminer);
    ASSERT_TRUE(found[0].snapshot.has_value()) << found[0].snapshot.error().text();
    EXPECT_EQ(found[0].snapshot->make, "Whatsminer");
    EXPECT_EQ(found[1].id, "127.0.5.92:1");
    ASSERT_FALSE(found[1].snapshot.has_value());
    EXPECT_EQ(found[1].snapshot.error().text(), "conexão recusada");

    // Identified, not listed: not contacted again.
    const std::size_t requests = miner.requestCount();
    // Two and a half intervals, enough for a regular poll to show up if identifying had put the
    // miner on the schedule.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(miner.requestCount(), requests);
    // The answers went to the callback given to identify(), not to the one the poller was started
    // with.
    EXPECT_TRUE(run.all().empty());
}

class PollerByName : public testing::IsolatedHomeTest {};

TEST_F(PollerByName, ResolvesHostNamesFromTheHostsFile) {
    FakeMiner miner(respondAs(testing::antminerS9()), "127.0.5.95");
    // The file and the variable are in place before the poller starts, so its first lookup already
    // finds them.
    testing::writeFile(tmp() + "/hosts", "127.0.5.95 miner-a.test\n");
    env().set("CARES_HOSTS", tmp() + "/hosts");
    PollerOptions options = every(200ms);
    options.hostsFileOnly = true;
    PollerRun run(options);
    // The id is made from the name, not the address, and results are looked up by it even though
    // the connection goes to 127.0.5.95.
    const PollTarget named{"miner-a.test:" + std::to_string(miner.port()), "miner-a.test", miner.port()};
    const PollTarget missing{"missing.test:4028", "missing.test", 4028};
    run->setTargets({named, missing});
    // A name that can't be resolved still has to produce a result; otherwise this wait would run
    // out.
    ASSERT_TRUE(eventually([&] { return run.successes(named.id) >= 2 && run.count(missing.id) >= 1; }));
    EXPECT_EQ(run.results(named.id).front().result.family, Family::antminer);
    const auto failed = run.results(missing.id).front().result;
    ASSERT_FALSE(failed.snapshot.has_value());
    EXPECT_EQ(failed.snapshot.error().text(), "nome não encontrado");
}

}  // namespace
}  // namespace corvane::monitor::poll
