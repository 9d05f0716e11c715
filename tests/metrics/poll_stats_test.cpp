/*
 * Feeds poll outcomes and durations into the poll statistics and checks the classification, the
 * rendered text and the raw totals. A poll result is sorted into ok, error or timeout, record adds
 * that outcome with its duration, and totals hands the sums to the renderer. In the totals each
 * poll sits in one bucket; the rendered buckets are cumulative.
 */
#include "monitor/poll/poll_stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "monitor/web/metrics.h"

namespace corvane::monitor::poll {
namespace {

using namespace std::chrono_literals;

// The agent's own families as rendered: the lines after the device families.
std::vector<std::string> pollLines(const PollStats& stats) {
    std::vector<std::string> lines;
    // With no devices passed in, the prefix test below has only to drop the header lines.
    std::istringstream in(web::renderMetrics({}, stats.totals()));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("corvane_poll")) lines.push_back(line);
    }
    return lines;
}

TEST(PollStats, OutcomeOfAPollResult) {
    struct Case {
        const char* name;
        Expected<miners::Snapshot> snapshot;
        PollOutcome expected;
    };
    // The wrapped case puts other text around this error and must still count as a timeout, so the
    // error code has to survive wrapping. Errors with another code or with a message alone count
    // as plain errors.
    const Error timedOut = Error::fromCode(std::make_error_code(std::errc::timed_out), "tempo esgotado");
    const Case cases[] = {
        {"answered", miners::Snapshot{}, PollOutcome::ok},
        {"timed out", fail(timedOut), PollOutcome::timeout},
        {"timed out, wrapped", fail(Error::wrap("127.0.5.1:4028: %w", timedOut)), PollOutcome::timeout},
        {"refused", fail(Error::fromCode(std::make_error_code(std::errc::connection_refused), "conexão recusada")),
         PollOutcome::error},
        {"unreadable reply", fail(Error::message("resposta inválida: sem STATUS")), PollOutcome::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poll::PollResult result;
        result.snapshot = c.snapshot;
        EXPECT_EQ(outcomeOf(result), c.expected);
    }
}

// Each rendered bucket includes those before it: two polls up to 0.01, a third by 0.025, the 700ms
// one by 1, the 10s one by 10, and the 12s one only in +Inf. The sum is 0.004 + 0.01 + 0.010001 +
// 0.7 + 10 + 12 = 22.724001.
TEST(PollStats, RendersCumulativeBucketsSumAndCountsByOutcome) {
    PollStats stats;
    stats.record(PollOutcome::ok, 4ms);
    stats.record(PollOutcome::ok, 10ms);  // on a bound: counted in it
    // One microsecond past the bound, the smallest step the sum can hold, moves the poll to the
    // next bucket.
    stats.record(PollOutcome::ok, 10001us);
    stats.record(PollOutcome::error, 700ms);
    stats.record(PollOutcome::timeout, 10s);
    stats.record(PollOutcome::timeout, 12s);
    EXPECT_EQ(pollLines(stats), (std::vector<std::string>{
                                    R"(corvane_poll_duration_seconds_bucket{le="0.01"} 2)",
                                    R"(corvane_poll_duration_seconds_bucket{le="0.025"} 3)",
                                    R"(corvane_poll_duration_seconds_bucket{le="0.05"} 3)",
                                    R"(corvane_poll_duration_seconds_bucket{le="0.1"} 3)",
                                    R"(corvane_poll_duration_seconds_bucket{le="0.25"} 3)",
                                    R"(corvane_poll_duration_seconds_bucket{le="0.5"} 3)",
                                    R"(corvane_poll_duration_seconds_bucket{le="1"} 4)",
                                    R"(corvane_poll_duration_seconds_bucket{le="2.5"} 4)",
                                    R"(corvane_poll_duration_seconds_bucket{le="5"} 4)",
                                    R"(corvane_poll_duration_seconds_bucket{le="10"} 5)",
                                    R"(corvane_poll_duration_seconds_bucket{le="+Inf"} 6)",
                                    R"(corvane_poll_duration_seconds_sum 22.724001)",
                                    R"(corvane_poll_duration_seconds_count 6)",
                                    R"(corvane_polls_total{result="ok"} 3)",
                                    R"(corvane_polls_total{result="error"} 1)",
                                    R"(corvane_polls_total{result="timeout"} 2)",
                                }));
}

TEST(PollStats, CountsEveryRecordFromConcurrentThreads) {
    PollStats stats;
    constexpr int kThreads = 4;
    constexpr int kEach = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&stats, t] {
            for (int i = 0; i < kEach; ++i) stats.record(kPollOutcomes[(i + t) % 3], 3us);
        });
    }
    // Join before reading: totals taken earlier could miss records, and destroying a running
    // thread object ends the program.
    for (std::thread& thread : threads) thread.join();
    const auto totals = stats.totals();
    std::uint64_t polls = 0, bucketed = 0;
    for (auto n : totals.polls) polls += n;
    for (auto n : totals.buckets) bucketed += n;
    EXPECT_EQ(polls, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(bucketed, std::uint64_t{kThreads * kEach});
    // Starting the product with a 64-bit 3 keeps all of it in 64 bits: 3 * 4 * 50000 = 600000.
    EXPECT_EQ(totals.sumMicros, std::int64_t{3} * kThreads * kEach);
    // 200000 does not divide by three. Over the four shifted sequences, indexes 0 and 1 come up
    // 66667 times and index 2 comes up 66666 times, which is what the integer division gives.
    // Changing either constant can break this match.
    EXPECT_EQ(totals.polls[static_cast<std::size_t>(PollOutcome::timeout)], std::uint64_t{kThreads * kEach / 3});
}

}  // namespace
}  // namespace corvane::monitor::poll
