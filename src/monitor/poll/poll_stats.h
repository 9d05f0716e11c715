// The agent's own poll figures for /metrics: polls by outcome and a
// histogram of their durations. Recording is a few relaxed atomic additions,
// cheap enough for the poller's thread; reading may run on any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "monitor/poll/poller.h"

namespace corvane::monitor::poll {

enum class PollOutcome : std::uint8_t { ok, error, timeout };
inline constexpr std::array<PollOutcome, 3> kPollOutcomes{PollOutcome::ok, PollOutcome::error, PollOutcome::timeout};

// "ok", "error", "timeout": the `result` label of corvane_polls_total.
std::string_view pollOutcomeName(PollOutcome outcome);

// ok with a snapshot; timeout when the failure carries std::errc::timed_out
// (connect or exchange time-out); error for any other failure.
PollOutcome outcomeOf(const PollResult& result);
// The same for a poll's failure; none: ok.
PollOutcome outcomeOf(const Error* failure);

class PollStats {
public:
    // Upper bounds of the duration buckets, in microseconds: 10 ms to 10 s,
    // which spans a quick loopback answer up to the poller's time-outs.
    static constexpr std::array<std::int64_t, 10> kBucketBoundsMicros{
        10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};

    struct Totals {
        std::array<std::uint64_t, kPollOutcomes.size()> polls{};      // by PollOutcome
        std::array<std::uint64_t, kBucketBoundsMicros.size() + 1> buckets{};  // per bucket, not cumulative; last: above all bounds
        std::int64_t sumMicros = 0;
    };

    void record(PollOutcome outcome, std::chrono::microseconds took) noexcept;
    void record(const PollResult& result) noexcept { record(outcomeOf(result), result.took); }

    // The figures so far. Each one is exact, though a poll recorded while
    // they are read may be counted in some and not yet in others.
    Totals totals() const noexcept;

private:
    std::array<std::atomic<std::uint64_t>, kPollOutcomes.size()> polls_{};
    std::array<std::atomic<std::uint64_t>, kBucketBoundsMicros.size() + 1> buckets_{};
    std::atomic<std::int64_t> sumMicros_{0};
};

}  // namespace corvane::monitor::poll
