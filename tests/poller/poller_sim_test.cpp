// The poller against the miner simulator: every recorded profile read over
// real connections, and the simulator's misbehaviours.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json/serialize.hpp>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "miner_sim_client.h"
#include "monitor/poll/poller.h"

namespace corvane::monitor::poll {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MinerSim;
using testing::SimMiner;

// Results by id, from the poller's thread.
class Results {
public:
    // The returned function keeps a pointer to this object, so a Results must outlive the poller
    // that calls it. The tests declare it before the poller, which is therefore destroyed first.
    std::function<void(const PollResult&)> recorder() {
        return [this](const PollResult& result) {
            std::lock_guard lock(m_);
            byId_[result.id].push_back(result);
        };
    }
    // Hands out a copy made under the lock, so the caller can read it while more results arrive.
    // An id with no result yet gives an empty vector.
    std::vector<PollResult> of(const std::string& id) const {
        std::lock_guard lock(m_);
        const auto it = byId_.find(id);
        return it == byId_.end() ? std::vector<PollResult>{} : it->second;
    }

private:
    mutable std::mutex m_;
    std::map<std::string, std::vector<PollResult>> byId_;
};

// The endpoint serves as the target's id, and the tests look the results up by that same string.
PollTarget targetOf(const SimMiner& miner) { return PollTarget{miner.endpoint(), miner.address, miner.port}; }

TEST(PollerWithTheSimulator, ReadsEveryRecordedProfile) {
    struct Profile {
        std::string name;
        nlohmann::json recorded;
        SimMiner miner;
    };
    std::vector<Profile> profiles;
    for (const std::string& name : testing::recordedProfiles()) {
        // The simulator's own small profiles expect only part of a snapshot.
        if (name.starts_with("sim-")) continue;
        profiles.push_back(Profile{name, nlohmann::json(testing::profileJson(name)),
                                   SimMiner("127.0.47." + std::to_string(profiles.size() + 1), 4028, name)});
    }
    // The checks below run once per profile, so with an empty list they would pass without
    // comparing anything.
    ASSERT_GE(profiles.size(), 10u);

    std::vector<SimMiner> miners;
    std::vector<PollTarget> targets;
    for (const auto& p : profiles) {
        miners.push_back(p.miner);
        targets.push_back(targetOf(p.miner));
    }
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners).failed()) << sim.errorOutput();

    Results results;
    PollerOptions options;
    options.interval = 200ms;
    auto poller = Poller::start(options, results.recorder());
    ASSERT_TRUE(poller.has_value());
    (*poller)->setTargets(targets);
    // The first poll identifies the firmware; the second is a regular one.
    const bool polledTwice = eventually(
        [&] {
            // Runs on the test's thread while the poller's thread is still recording, which is why
            // each look goes through the locked copy.
            return std::all_of(targets.begin(), targets.end(),
                               [&](const PollTarget& t) { return results.of(t.id).size() >= 2; });
        },
        10s);
    (*poller)->stop();
    ASSERT_TRUE(polledTwice);

    for (const auto& p : profiles) {
        SCOPED_TRACE(p.name + ": " + p.recorded.value("description", ""));
        const auto polls = results.of(p.miner.endpoint());
        // More than two results may have arrived before the stop; only the first two are compared.
        // The assertion on polledTwice makes both indexes valid.
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "identification" : "regular poll");
            ASSERT_TRUE(polls[i].snapshot.has_value()) << polls[i].snapshot.error().text();
            EXPECT_EQ(miners::familyName(polls[i].family), p.recorded.at("family").get<std::string>());
            // The snapshot is a Boost.JSON value and the recording a nlohmann one. Writing the
            // first as text and parsing it again gives two values of one type, compared without
            // regard to the order of their keys.
            const auto snapshot = nlohmann::json::parse(boost::json::serialize(miners::toJson(*polls[i].snapshot)));
            EXPECT_EQ(snapshot, p.recorded.at("expected")) << snapshot.dump();
        }
    }
    EXPECT_FALSE(sim.stop().failed());
}

TEST(PollerWithTheSimulator, ProbesMisbehavingMinersWithinTheirTimeOuts) {
    struct Case {
        const char* behaviour;
        const char* failure;  // the start of the text
    };
    const Case cases[] = {
        {"refuse", "conexão recusada"},
        {"silent", "tempo esgotado"},
        {"slow", "tempo esgotado"},
        {"never-close", "tempo esgotado"},
        {"reset", "conexão reiniciada"},
        // Random bytes: a newline outside brackets and strings ends them.
        {"garbage", "resposta inválida"},
        {"huge", "resposta grande demais"},
        {"nested", "resposta inválida"},
        // Closed with the request unread: the system resets the connection.
        {"accept-close", "conexão reiniciada"},
        {"http", "resposta inválida"},
    };
    std::vector<SimMiner> miners;
    // Case i gets address 127.0.46.(i + 1), and miners[i] keeps the same index as cases[i]. The
    // checks at the end rely on that pairing.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        miners.emplace_back("127.0.46." + std::to_string(i + 1), 4028, "antminer-s9-bmminer", cases[i].behaviour);
    }
    MinerSim sim;
    ASSERT_FALSE(sim.start(miners).failed()) << sim.errorOutput();

    PollerOptions options;
    // The two limits add up to 500 + 1,500 = 2,000 ms, the bound each result's duration is held
    // under below.
    options.connectTimeout = 500ms;
    options.exchangeTimeout = 1500ms;
    Results results;
    auto poller = Poller::start(options, results.recorder());
    ASSERT_TRUE(poller.has_value());
    // No targets are set in this test, so each miner is contacted through this one call and has
    // one result to wait for.
    for (const auto& miner : miners) (*poller)->identify(miner.address, miner.port, results.recorder());
    const bool probed = eventually(
        [&] {
            return std::all_of(miners.begin(), miners.end(),
                               [&](const SimMiner& m) { return results.of(m.endpoint()).size() == 1; });
        },
        10s);
    (*poller)->stop();
    ASSERT_TRUE(probed);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].behaviour);
        // Copied, not bound by reference: the vector that of() returns is a temporary and is gone
        // after this statement. It has an element because the wait above required exactly one
        // result per miner.
        const PollResult result = results.of(miners[i].endpoint()).front();
        ASSERT_FALSE(result.snapshot.has_value());
        EXPECT_TRUE(result.snapshot.error().text().starts_with(cases[i].failure)) << result.snapshot.error().text();
        EXPECT_LT(result.took, 2s);
    }
    EXPECT_FALSE(sim.stop().failed());
}

}  // namespace
}  // namespace corvane::monitor::poll
