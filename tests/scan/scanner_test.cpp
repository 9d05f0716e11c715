// The scanner against simulated miners on 127.0.8.0/22 (the rest of the
// block refusing), with its own identification, and its waits, bounds and
// stop against stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "loopback_scan.h"
#include "miner_sim_client.h"
#include "monitor/poll/poller.h"
#include "monitor/poll/scanner.h"

namespace corvane::monitor::poll {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HeldIdentify;
using testing::MinerSim;
using testing::SimMiner;
using testing::startLoopbackScan;
using testing::UnansweredAddress;

std::string familyOfProfile(const std::string& name) {
    return testing::profileJson(name).at("family").get<std::string>();
}

// What onFound received, from the scanner's thread.
struct FoundLog {
    std::mutex mutex;
    std::map<std::string, int> calls;  // "host:port" -> times reported
    std::map<std::string, miners::Family> families;
    std::map<std::string, Error> failures;  // of the first readings

    FoundFunction function() {
        return [this](const std::string& host, std::uint16_t port, const PollResult& result) {
            std::lock_guard lock(mutex);
            const std::string id = host + ":" + std::to_string(port);
            ++calls[id];
            families[id] = result.family;
            failures[id] = result.snapshot ? Error() : result.snapshot.error();
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

TEST(ScannerTest, FindsExactlyTheSimulatedMinersOfABlock) {
    // (antminer-s9-bmminer is left out: the simulator copies the NUL that
    // ends its raw stats reply into joined replies, which then end early.)
    const std::vector<std::string> profiles = {"small/sim-antminer",       "small/sim-whatsminer",      "antminer-s19-bmminer",
                                               "antminer-s19-vnish", "antminer-s17-hiveon", "antminer-luxos"};
    std::vector<SimMiner> miners;
    std::map<std::string, std::string> expected;  // id -> family name
    std::set<std::string> used;
    // `found`: the scan must report it (a miner inside the range).
    auto add = [&](const std::string& address, const std::string& profile, const std::string& behaviour,
                   bool found = true) {
        ASSERT_TRUE(used.insert(address).second) << address;
        miners.emplace_back(address, 4028, profile, behaviour);
        if (found && behaviour == "normal") expected[address + ":4028"] = familyOfProfile(profile);
    };
    // 60 miners scattered over the block, its first and last usable
    // addresses and both sides of each inner .255/.0 among them.
    const std::vector<std::string> edges = {"127.0.8.1",   "127.0.8.255", "127.0.9.0",   "127.0.9.255",
                                            "127.0.10.0",  "127.0.10.255", "127.0.11.0", "127.0.11.254"};
    for (std::size_t i = 0; i < edges.size(); ++i) add(edges[i], profiles[i % profiles.size()], "normal");
    for (std::uint32_t i = 0; expected.size() < 60; ++i) {
        const std::uint32_t offset = 5 + i * 19;  // 127.0.8.5, .24, .43, ... up to 127.0.11.x
        const std::string address = formatIPv4((127u << 24 | 8u << 8) + offset);
        if (used.contains(address)) continue;
        add(address, profiles[i % profiles.size()], "normal");
    }
    // Listening but no miner: no reply, an HTTP server, a close right away.
    add("127.0.8.2", "small/sim-antminer", "silent");
    add("127.0.9.77", "small/sim-antminer", "silent");
    add("127.0.11.200", "small/sim-whatsminer", "silent");
    add("127.0.10.3", "small/sim-antminer", "http");
    add("127.0.10.4", "small/sim-antminer", "accept-close");
    // The block's network and broadcast addresses are not scanned.
    add("127.0.8.0", "small/sim-antminer", "normal", false);
    add("127.0.11.255", "small/sim-antminer", "normal", false);
    ASSERT_EQ(expected.size(), 60u);

    MinerSim sim;
    ASSERT_FALSE(sim.start(miners)) << sim.errorOutput();

    FoundLog log;
    ScannerOptions options;
    options.identifyDeadline = 1500ms;  // the silent ones
    Scanner scanner(IdentifyFunction(), log.function(), options);
    ASSERT_FALSE(startLoopbackScan(scanner, "127.0.8.0/22"));
    ASSERT_TRUE(scanner.waitUntilDone(30s));

    const ScanState state = scanner.state();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.range, "127.0.8.0/22");
    EXPECT_EQ(state.total, 1022u);
    EXPECT_EQ(state.probed, 1022u);
    EXPECT_EQ(state.accepted, 65u);  // the 60, three silent, the HTTP server, the one that closes
    EXPECT_EQ(std::set<std::string>(state.found.begin(), state.found.end()).size(), state.found.size());
    std::map<std::string, std::string> found;
    for (const std::string& id : state.found) found[id] = std::string(miners::familyName(log.families[id]));
    EXPECT_EQ(found, expected);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.calls.size(), 60u);
    for (const auto& [id, times] : log.calls) EXPECT_EQ(times, 1) << id;
}

TEST(ScannerTest, IdentifiesEachAddressWithinItsDeadline) {
    // A /24 as a farm's: miners, listeners that accept and never answer, and
    // miners that answer late, each against the identification's deadline.
    // The late ones are Antminers: one joined request identifies them, and
    // one more brings the rest of their first readings.
    struct Listener {
        std::string address;
        std::string behaviour;
        miners::Family family;  // unknown: the scan must not report it
        const char* why;
    };
    using miners::Family;
    std::vector<Listener> listeners = {
        {"127.0.10.20", "silent", Family::unknown, "accepts, reads, never answers"},
        {"127.0.10.21", "silent", Family::unknown, "accepts, reads, never answers"},
        {"127.0.10.22", "silent", Family::unknown, "accepts, reads, never answers"},
        {"127.0.10.30", "late:1000", Family::antminer, "identification and first readings within the deadline"},
        {"127.0.10.31", "late:2000", Family::antminer, "identified within the deadline, first readings after it"},
        {"127.0.10.32", "late:5000", Family::unknown, "no answer before the deadline"},
    };
    for (int i = 0; i < 12; ++i) {
        const Family family = i % 2 ? Family::whatsminer : Family::antminer;
        listeners.push_back({"127.0.10." + std::to_string(100 + i * 11), "normal", family, "answers at once"});
    }
    std::vector<SimMiner> miners;
    for (const Listener& l : listeners) {
        const bool whatsminer = l.family == Family::whatsminer;
        miners.emplace_back(l.address, 4028, whatsminer ? "small/sim-whatsminer" : "small/sim-antminer", l.behaviour);
    }
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners)) << sim.errorOutput();

    FoundLog log;
    ScannerOptions options;
    options.identifyDeadline = 3000ms;
    Scanner scanner(IdentifyFunction(), log.function(), options);
    ASSERT_FALSE(startLoopbackScan(scanner, "127.0.10.0/24"));
    ASSERT_TRUE(scanner.waitUntilDone(30s));  // ends on its own

    const ScanState state = scanner.state();
    EXPECT_EQ(state.probed, 254u);
    EXPECT_EQ(state.accepted, listeners.size());
    const std::set<std::string> found(state.found.begin(), state.found.end());
    EXPECT_EQ(found.size(), state.found.size());
    std::lock_guard lock(log.mutex);
    for (const Listener& l : listeners) {
        SCOPED_TRACE(l.address + " " + l.behaviour + ": " + l.why);
        const std::string id = l.address + ":4028";
        EXPECT_EQ(found.contains(id), l.family != Family::unknown);
        if (l.family != Family::unknown) {
            EXPECT_EQ(log.families[id], l.family);
        }
    }
    // Known by its identification; its first readings came too late.
    const Error& late = log.failures["127.0.10.31:4028"];
    EXPECT_TRUE(late.is(std::errc::timed_out)) << late.text();
    EXPECT_FALSE(log.failures["127.0.10.30:4028"]) << log.failures["127.0.10.30:4028"].text();
}

TEST(ScannerTest, StopClosesItsOwnIdentificationsInFlight) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.10.40", 4028, "small/sim-antminer", "silent"},
                            {"127.0.10.41", 4028, "small/sim-antminer", "late:60000"}}))
        << sim.errorOutput();
    FoundLog log;
    ScannerOptions options;
    options.identifyDeadline = 60s;
    options.identifyTimeout = 120s;
    Scanner scanner(IdentifyFunction(), log.function(), options);
    ASSERT_FALSE(startLoopbackScan(scanner, "127.0.10.40-127.0.10.41"));
    ASSERT_TRUE(eventually([&] { return scanner.state().probed == 2 && scanner.state().accepted == 2; }));
    std::this_thread::sleep_for(300ms);  // both requests sent, neither answered
    EXPECT_TRUE(scanner.state().running);

    const auto stopAsked = std::chrono::steady_clock::now();
    scanner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 5s);  // not the deadline
    EXPECT_FALSE(scanner.state().running);
    EXPECT_TRUE(scanner.state().found.empty());
    EXPECT_EQ(log.size(), 0u);
}

TEST(ScannerTest, StopEndsBothStagesAndDropsLateAnswers) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.8.10", 4028, "small/sim-antminer"},
                            {"127.0.8.11", 4028, "small/sim-whatsminer"},
                            {"127.0.8.12", 4028, "small/sim-antminer"}}))
        << sim.errorOutput();
    UnansweredAddress unanswered("127.0.8.20", 4028);
    ASSERT_EQ(unanswered.failure(), "");

    HeldIdentify identify;
    FoundLog log;
    ScannerOptions options;
    options.connectTimeout = 60s;  // the unanswered address holds stage 1 open
    options.maxIdentifying = 2;
    Scanner scanner(identify.function(), log.function(), options);
    ASSERT_FALSE(startLoopbackScan(scanner, "127.0.8.0/24"));
    ASSERT_TRUE(eventually([&] { return identify.hosts().size() == 2 && scanner.state().probed == 253; }));
    EXPECT_TRUE(scanner.state().running);

    // One scan at a time.
    const Error busy = startLoopbackScan(scanner, "127.0.9.0/24");
    EXPECT_TRUE(busy.is(kScanBusy)) << busy.text();
    EXPECT_EQ(scanner.state().range, "127.0.8.0/24");

    const auto stopAsked = std::chrono::steady_clock::now();
    scanner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 1s);
    ScanState state = scanner.state();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.probed, 253u);  // the unanswered one never ended
    EXPECT_EQ(state.accepted, 3u);
    identify.answerAll(miners::Family::antminer);  // after the end: dropped
    EXPECT_EQ(identify.hosts().size(), 2u);        // the third was never started
    EXPECT_EQ(log.size(), 0u);
    EXPECT_TRUE(scanner.state().found.empty());

    // Stopped, another may start; stopping again is harmless.
    ASSERT_FALSE(startLoopbackScan(scanner, "127.0.10.1-127.0.10.3"));
    ASSERT_TRUE(scanner.waitUntilDone(5s));
    state = scanner.state();
    EXPECT_EQ(state.range, "127.0.10.1-127.0.10.3");
    EXPECT_EQ(state.probed, 3u);
    EXPECT_EQ(state.accepted, 0u);
    scanner.stop();
    scanner.stop();
}

TEST(ScannerTest, OnFoundMayStopTheScan) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.8.50", 4028, "small/sim-antminer"}, {"127.0.8.51", 4028, "small/sim-antminer"}}))
        << sim.errorOutput();
    auto identify = [](std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
        PollResult result;
        result.id = host + ":" + std::to_string(port);
        result.family = miners::Family::antminer;
        done(result);  // at once, on the scanner's thread
    };
    std::unique_ptr<Scanner> scanner;
    Error startedAgain;
    scanner = std::make_unique<Scanner>(
        identify, [&](const std::string&, std::uint16_t, const PollResult&) {
            startedAgain = startLoopbackScan(*scanner, "127.0.9.0/24");
            scanner->stop();
        });
    ASSERT_FALSE(startLoopbackScan(*scanner, "127.0.8.48/29"));
    ASSERT_TRUE(scanner->waitUntilDone(5s));
    EXPECT_TRUE(startedAgain.is(kScanBusy)) << startedAgain.text();
    EXPECT_EQ(scanner->state().found.size(), 1u);
    EXPECT_EQ(scanner->state().range, "127.0.8.48/29");
}

TEST(ScannerTest, EveryWaitIsBounded) {
    MinerSim sim;
    ASSERT_FALSE(sim.start({{"127.0.8.30", 4028, "small/sim-antminer"}})) << sim.errorOutput();
    UnansweredAddress unanswered("127.0.8.31", 4028);
    ASSERT_EQ(unanswered.failure(), "");

    struct Case {
        const char* what;
        const char* range;
        std::uint64_t accepted;
        std::size_t identifyCalls;
    };
    const Case cases[] = {
        {"a connect attempt nobody answers", "127.0.8.31/32", 0, 0},
        {"an identification that never answers", "127.0.8.30/32", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldIdentify identify;
        FoundLog log;
        ScannerOptions options;
        options.connectTimeout = 300ms;
        options.identifyTimeout = 300ms;
        Scanner scanner(identify.function(), log.function(), options);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_FALSE(startLoopbackScan(scanner, c.range));
        ASSERT_TRUE(scanner.waitUntilDone(5s));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        const ScanState state = scanner.state();
        EXPECT_EQ(state.probed, 1u);
        EXPECT_EQ(state.accepted, c.accepted);
        EXPECT_EQ(identify.hosts().size(), c.identifyCalls);
        identify.answerAll(miners::Family::antminer);  // too late
        EXPECT_TRUE(scanner.state().found.empty());
        EXPECT_EQ(log.size(), 0u);
    }
}

TEST(ScannerTest, IdentifiesABoundedNumberAtOnce) {
    std::vector<SimMiner> miners;
    for (int i = 1; i <= 20; ++i) miners.emplace_back("127.0.9." + std::to_string(i * 3), 4028, "small/sim-antminer");
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners)) << sim.errorOutput();

    // Answers each call from a thread of its own a moment later, as the
    // poller does from its thread.
    std::atomic<int> outstanding{0};
    std::atomic<int> most{0};
    std::vector<std::thread> answering;
    std::mutex answeringMutex;
    auto identify = [&](std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
        const int now = ++outstanding;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::lock_guard lock(answeringMutex);
        answering.emplace_back([&outstanding, &most, host, port, done = std::move(done)] {
            // Held until the bound is reached (or long enough to show it never is).
            eventually([&] { return most >= 4; }, 2s, 1ms);
            std::this_thread::sleep_for(5ms);
            PollResult result;
            result.id = host + ":" + std::to_string(port);
            result.family = miners::Family::antminer;
            --outstanding;
            done(result);
        });
    };
    FoundLog log;
    ScannerOptions options;
    options.maxIdentifying = 4;
    {
        Scanner scanner(identify, log.function(), options);
        ASSERT_FALSE(startLoopbackScan(scanner, "127.0.9.0/24"));
        ASSERT_TRUE(scanner.waitUntilDone(10s));
        EXPECT_EQ(scanner.state().found.size(), 20u);
    }
    for (std::thread& t : answering) t.join();
    EXPECT_EQ(log.size(), 20u);
    EXPECT_EQ(most.load(), 4);
}

TEST(ScannerTest, HandsOverWhatItFoundInBatches) {
    // A farm's scan saves the device list once per batch, so the batches
    // must hold every miner exactly once, and a period longer than the scan
    // must leave a single batch, handed over before the scan is reported ended.
    std::vector<SimMiner> miners;
    for (int i = 1; i <= 20; ++i) miners.emplace_back("127.0.9." + std::to_string(i * 5), 4028, "small/sim-antminer");
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners)) << sim.errorOutput();
    auto identify = [](std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
        PollResult result;
        result.id = host + ":" + std::to_string(port);
        result.family = miners::Family::antminer;
        done(result);
    };

    std::mutex mutex;
    std::vector<std::size_t> batches;
    std::map<std::string, int> times;  // "host:port" -> batches that held it
    bool endedBeforeLastBatch = false;
    std::unique_ptr<Scanner> scanner;
    ScannerOptions options;
    options.foundBatchPeriod = 10min;
    scanner = std::make_unique<Scanner>(
        identify,
        [&](const std::vector<FoundMiner>& found) {
            std::lock_guard lock(mutex);
            batches.push_back(found.size());
            for (const FoundMiner& m : found) ++times[m.host + ":" + std::to_string(m.port)];
            if (!scanner->state().running) endedBeforeLastBatch = true;
        },
        options);
    ASSERT_FALSE(startLoopbackScan(*scanner, "127.0.9.0/24"));
    ASSERT_TRUE(scanner->waitUntilDone(10s));

    std::lock_guard lock(mutex);
    EXPECT_EQ(batches, std::vector<std::size_t>{20});
    EXPECT_EQ(times.size(), 20u);
    for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
    EXPECT_FALSE(endedBeforeLastBatch);
    EXPECT_EQ(scanner->state().found.size(), 20u);
}

}  // namespace
}  // namespace corvane::monitor::poll
