/*
 * Turns the poll results of one device into starts and ends of alerts. observe() sorts a result
 * three ways: a failure with no answer leads to the offline check, an unreadable answer counts
 * only against `offline`, and a reading goes through the rules in AlertKind order. Condition rules
 * pass their outcome to verdict(), which keeps the per-kind state and decides whether anything
 * changed; checkRestart() manages `rebooted` itself. tick() repeats the offline check alone,
 * measuring from the same last answer that observe() updates.
 */
#include "monitor/rules/alerts.h"

#include <algorithm>
#include <cmath>

namespace corvane::monitor::rules {
namespace {

using Minutes = std::chrono::duration<double, std::ratio<60>>;

// The hottest of the device-wide reading and every board's.
std::optional<double> hottest(const std::optional<double>& overall, const std::vector<miners::Board>& boards,
                              std::optional<double> miners::Board::*member) {
    // Unknown readings are skipped: 70 overall with boards at 68, unknown and 74 gives 74. The
    // result is empty only when nothing at all was reported.
    std::optional<double> top = overall;
    for (const miners::Board& board : boards) {
        const auto& value = board.*member;
        if (value && (!top || *value > *top)) top = value;
    }
    return top;
}

bool poolsDead(const std::vector<miners::Pool>& pools) {
    // An empty list says nothing about the pools. Without this return, "none alive" would hold for
    // it and raise the alert.
    if (pools.empty()) return false;
    const bool anyAlive = std::ranges::any_of(pools, &miners::Pool::alive);
    const bool activeDead = std::ranges::any_of(pools, [](const miners::Pool& p) { return p.active && !p.alive; });
    // A dead active pool is enough, even when a backup is alive.
    return !anyAlive || activeDead;
}

bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

}  // namespace

AlertTracker::AlertTracker(WallClock::time_point watchedSince) : lastAnswer_(watchedSince) {}

std::vector<AlertChange> AlertTracker::observe(const poll::PollResult& result, const Settings& settings,
                                               std::optional<double> expectedHashrate) {
    std::vector<AlertChange> out;
    const WallClock::time_point at = result.at;
    if (!result.snapshot) {
        if (poll::answeredUnusably(result.snapshot.error())) {
            lastAnswer_ = at;
            // Counts as one of the two answers that end `offline`, just as a reading does.
            verdict(AlertKind::offline, false, at, std::nullopt, out);
            return out;
        }
        checkOffline(at, settings, out);
        return out;
    }
    const miners::Snapshot& snapshot = *result.snapshot;
    lastAnswer_ = at;
    if (!firstAnswer_) firstAnswer_ = at;
    verdict(AlertKind::offline, false, at, std::nullopt, out);

    const auto chip = hottest(snapshot.temperatureChip, snapshot.boards, &miners::Board::temperatureChip);
    const auto board = hottest(snapshot.temperatureBoard, snapshot.boards, &miners::Board::temperatureBoard);
    // Each reading is judged by its own limit, and the hotter of those over it is reported. With
    // limits of 90 for chips and 75 for boards, chip 92 and board 80 report 92, while chip 85 and
    // board 80 report 80.
    std::optional<double> hot;
    if (chip && *chip >= settings.overheatChipCelsius) hot = chip;
    if (board && *board >= settings.overheatBoardCelsius && (!hot || *board > *hot)) hot = board;
    verdict(AlertKind::overheat, hot.has_value(), at, hot, out);

    const auto share = hashrateShare(snapshot, at, expectedHashrate);
    // An unknown share, as during the grace period, counts as the condition being absent, so two
    // such readings end a running alert.
    const bool low = share && *share < settings.hashrateLowPercent;
    verdict(AlertKind::hashrateLow, low, at, low ? share : std::nullopt, out);

    verdict(AlertKind::poolDead, poolsDead(snapshot.pools), at, std::nullopt, out);
    verdict(AlertKind::fanStopped, fansStopped(snapshot, at), at, std::nullopt, out);
    checkRestart(snapshot, at, out);
    return out;
}

std::vector<AlertChange> AlertTracker::tick(WallClock::time_point now, const Settings& settings) {
    std::vector<AlertChange> out;
    checkOffline(now, settings, out);
    return out;
}

std::vector<ActiveAlert> AlertTracker::active() const {
    std::vector<ActiveAlert> out;
    for (std::size_t i = 0; i < states_.size(); ++i) {
        if (states_[i].active) out.push_back({static_cast<AlertKind>(i), states_[i].since});
    }
    return out;
}

void AlertTracker::restore(AlertKind kind, WallClock::time_point since) {
    State& state = states_[static_cast<std::size_t>(kind)];
    state.active = true;
    state.absentPolls = 0;
    state.since = since;
    // The display time must run on from the restored start; left at the clock's epoch,
    // lastRestart_ would let the first reading without a new restart end the alert.
    if (kind == AlertKind::rebooted) lastRestart_ = since;
}

void AlertTracker::restoreHashrate(const std::vector<std::pair<WallClock::time_point, double>>& minutes,
                                   bool stated, std::uint16_t pollsPerMinute) {
    if (!stated) hashrate_.keepDayMedian();
    for (const auto& [at, mean] : minutes) hashrate_.restoreMinute(at, mean, pollsPerMinute);
}

void AlertTracker::verdict(AlertKind kind, bool present, WallClock::time_point at, std::optional<double> reading,
                           std::vector<AlertChange>& out) {
    // Seeing the condition again resets the count, so present, absent, present, absent remains one
    // alert. Absences are counted only while the alert is active, and the count returns to zero at
    // two.
    State& state = states_[static_cast<std::size_t>(kind)];
    if (present) {
        state.absentPolls = 0;
        if (!state.active) {
            state.active = true;
            state.since = at;
            out.push_back({kind, true, at, at, reading});
        }
    } else if (state.active && ++state.absentPolls >= 2) {
        state.active = false;
        state.absentPolls = 0;
        out.push_back({kind, false, state.since, at, std::nullopt});
    }
}

void AlertTracker::checkOffline(WallClock::time_point now, const Settings& settings, std::vector<AlertChange>& out) {
    // Minutes here are fractional, so 90 seconds of silence is 1.5. Silence below the limit gives
    // no verdict at all, because a failed poll must not count towards ending `offline`.
    const Minutes silent = now - lastAnswer_;
    if (silent.count() >= settings.offlineMinutes) verdict(AlertKind::offline, true, now, silent.count(), out);
}

bool AlertTracker::fansStopped(const miners::Snapshot& snapshot, WallClock::time_point at) {
    const auto turning = static_cast<std::size_t>(std::ranges::count_if(snapshot.fans, [](double rpm) { return rpm > 0; }));
    // Learning comes before the hashrate check below, so readings of an idle miner also teach the
    // count. If four fans turned at once in this period and three turn later, the alert starts,
    // unless the firmware states how many are fitted.
    if (firstAnswer_ && at - *firstAnswer_ < kFanLearning) {
        fansSeenTurning_ = static_cast<std::uint8_t>(std::max<std::size_t>(fansSeenTurning_, std::min<std::size_t>(turning, 255)));
    }
    if (!positive(snapshot.hashrate)) return false;
    const bool reportedStill = std::ranges::any_of(snapshot.fans, [](double rpm) { return rpm == 0; });
    // A negative stated count is raised to zero first; converted directly, it would become a huge
    // unsigned number and every reading would look short of fans.
    const std::size_t fitted = snapshot.fansFitted ? static_cast<std::size_t>(std::max(*snapshot.fansFitted, 0))
                                                   : fansSeenTurning_;
    return reportedStill || turning < fitted;
}

void AlertTracker::checkRestart(const miners::Snapshot& snapshot, WallClock::time_point at,
                                std::vector<AlertChange>& out) {
    State& state = states_[static_cast<std::size_t>(AlertKind::rebooted)];
    const std::optional<double>& uptime = snapshot.uptimeSeconds;
    const bool known = uptime && std::isfinite(*uptime) && *uptime >= 0;
    // An uptime of 86400 followed by 120 is a restart, and 120 becomes the reading. Another
    // restart during the alert only moves lastRestart_: with restarts seen at 10:00 and 10:10, the
    // alert ends at the first reading from 10:25 on.
    if (known && lastUptime_ && *uptime < *lastUptime_) {
        lastRestart_ = at;
        if (!state.active) {
            state.active = true;
            state.since = at;
            out.push_back({AlertKind::rebooted, true, at, at, *uptime});
        }
    } else if (state.active && at - lastRestart_ >= kRebootedShown) {
        state.active = false;
        out.push_back({AlertKind::rebooted, false, state.since, at, std::nullopt});
    }
    // Updated only after the comparison, and left alone by an unknown uptime, so the next known
    // one is still compared with the last real figure.
    if (known) lastUptime_ = *uptime;
}

std::optional<double> AlertTracker::hashrateShare(const miners::Snapshot& snapshot, WallClock::time_point at,
                                                  std::optional<double> expectedHashrate) {
    // Zero is let through: a miner that answers but does not hash is a valid low reading.
    if (!snapshot.hashrate || !std::isfinite(*snapshot.hashrate) || *snapshot.hashrate < 0) return std::nullopt;
    const bool starting = snapshot.uptimeSeconds && *snapshot.uptimeSeconds < std::chrono::seconds(kHashrateGrace).count();
    // A figure that is zero, negative or not finite counts as not stated, and the next source is
    // tried.
    const std::optional<double> expected = positive(expectedHashrate)            ? expectedHashrate
                                           : positive(snapshot.hashrateExpected) ? snapshot.hashrateExpected
                                                                                 : std::nullopt;
    const bool stated = expected.has_value();
    if (!stated) hashrate_.keepDayMedian();
    // The window receives the reading even during the grace period, marked as such, so this must
    // stay ahead of the return below.
    hashrate_.add(at, *snapshot.hashrate, !starting);
    if (starting) return std::nullopt;

    const auto mean = hashrate_.recentMean(at);
    const auto reference = stated ? expected : hashrate_.dayMedian();
    if (!mean || !positive(reference)) return std::nullopt;
    // A mean of 80 TH/s against a reference of 100 TH/s gives 80, in the same percent scale as
    // hashrateLowPercent. The check above keeps the divisor above zero.
    return 100 * *mean / *reference;
}

}  // namespace corvane::monitor::rules
