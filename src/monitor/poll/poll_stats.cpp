/*
 * Classifies a finished poll by its failure, if there is one, then adds it to one outcome counter,
 * one duration bucket and the running sum, which totals() copies out one by one without a lock.
 */
#include "monitor/poll/poll_stats.h"

#include <algorithm>
#include <system_error>

namespace corvane::monitor::poll {

std::string_view pollOutcomeName(PollOutcome outcome) {
    switch (outcome) {
        case PollOutcome::ok: return "ok";
        case PollOutcome::error: return "error";
        case PollOutcome::timeout: return "timeout";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "error";
}

PollOutcome outcomeOf(const Error* failure) {
    if (failure == nullptr) return PollOutcome::ok;
    return failure->is(std::errc::timed_out) ? PollOutcome::timeout : PollOutcome::error;
}

PollOutcome outcomeOf(const PollResult& result) {
    return outcomeOf(result.snapshot ? nullptr : &result.snapshot.error());
}

void PollStats::record(PollOutcome outcome, std::chrono::microseconds took) noexcept {
    // A negative duration counts as zero, so the sum never shrinks.
    const std::int64_t micros = std::max<std::int64_t>(took.count(), 0);
    polls_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    // Bounds are inclusive: 10'000 lands in bucket 0, 10'001 in bucket 1, and anything above
    // 10'000'000 yields end(), index 10, the extra last bucket.
    const auto bound = std::ranges::lower_bound(kBucketBoundsMicros, micros);
    buckets_[static_cast<std::size_t>(bound - kBucketBoundsMicros.begin())].fetch_add(1, std::memory_order_relaxed);
    sumMicros_.fetch_add(micros, std::memory_order_relaxed);
}

PollStats::Totals PollStats::totals() const noexcept {
    Totals totals;
    for (std::size_t i = 0; i < polls_.size(); ++i) totals.polls[i] = polls_[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < buckets_.size(); ++i) totals.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    totals.sumMicros = sumMicros_.load(std::memory_order_relaxed);
    return totals;
}

}  // namespace corvane::monitor::poll
