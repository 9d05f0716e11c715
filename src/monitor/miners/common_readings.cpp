// What every family's snapshot takes alike, once its reader has taken what
// is its own: the cgminer-style summary and pools replies, which all the
// firmwares send in the same shape, and the totals over the boards.
#include <utility>
#include <vector>

#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// Accepted, rejected and hardware-error counts, where known, and the uptime:
// summary's Elapsed, else the one another reply states. An implausible
// figure leaves room for the other source's.
void readCountsAndUptime(const json& summary, std::optional<double> uptimeElsewhere, Snapshot& s) {
    s.accepted = readings::count(readings::member(summary, "Accepted"));
    s.rejected = readings::count(readings::member(summary, "Rejected"));
    s.hardwareErrors = readings::count(readings::member(summary, "Hardware Errors"));
    s.uptimeSeconds =
        readings::plausible(readings::Quantity::uptime, readings::number(readings::member(summary, "Elapsed")));
    if (!s.uptimeSeconds) s.uptimeSeconds = readings::plausible(readings::Quantity::uptime, uptimeElsewhere);
}

// The pools of a poll's "pools" reply, without empty slots. The active pool
// is the one with "Stratum Active"; a firmware that has no such member gets
// its first alive pool by priority marked instead.
std::vector<Pool> readPools(const Replies& replies) {
    std::vector<Pool> pools;
    std::vector<double> priorities;
    bool firmwareMarksActive = false;
    for (const json* record : fields::records(replies, "pools", "POOLS")) {
        const auto url = fields::text(readings::member(*record, "URL"));
        if (!url) continue;
        Pool pool;
        pool.url = *url;
        pool.user = fields::text(readings::member(*record, "User")).value_or("");
        const auto status = fields::text(readings::member(*record, "Status"));
        pool.alive = status && fields::sameText(*status, "Alive");
        const json& active = readings::member(*record, "Stratum Active");
        if (const bool* marked = active.if_bool()) {
            firmwareMarksActive = true;
            pool.active = *marked;
        }
        pool.accepted = readings::count(readings::member(*record, "Accepted")).value_or(0);
        pool.rejected = readings::count(readings::member(*record, "Rejected")).value_or(0);
        const auto priority = readings::number(readings::member(*record, "Priority"));
        priorities.push_back(priority.value_or(static_cast<double>(pools.size())));
        pools.push_back(std::move(pool));
    }
    if (!firmwareMarksActive) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < pools.size(); ++i) {
            if (pools[i].alive && (!best || priorities[i] < priorities[*best])) best = i;
        }
        if (best) pools[*best].active = true;
    }
    return pools;
}

// The hottest chip and board readings over the boards, for the totals the
// reader did not take from a figure of the firmware's own.
void fillTotalsFromBoards(Snapshot& s) {
    std::optional<double> chip;
    std::optional<double> board;
    for (const Board& b : s.boards) {
        chip = readings::hottest(chip, b.temperatureChip);
        board = readings::hottest(board, b.temperatureBoard);
    }
    if (!s.temperatureChip) s.temperatureChip = chip;
    if (!s.temperatureBoard) s.temperatureBoard = board;
}

}  // namespace

Snapshot completeSnapshot(FamilyReading reading, const Replies& replies) {
    Snapshot s = std::move(reading.snapshot);
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    if (reading.summaryRates == SummaryRates::fillGaps) {
        if (!s.hashrate) s.hashrate = fields::freshRate(summary);
        if (!s.hashrateAverage) s.hashrateAverage = fields::rate(summary, "av");
    }
    readCountsAndUptime(summary, reading.uptimeElsewhere, s);
    s.pools = readPools(replies);
    fillTotalsFromBoards(s);
    if (!s.temperatureBoard) s.temperatureBoard = reading.boardTemperatureElsewhere;
    // Whatever a reader took, sensor garbage never leaves as a number.
    keepPlausible(s);
    return s;
}

}  // namespace corvane::monitor::miners
