/*
 * Blanks the implausible readings of a snapshot and writes the snapshot as JSON. keepPlausible()
 * edits it in place against the ranges in readings, while toJson() checks numbers for no more than
 * being finite, so keepPlausible() has to run first where the output must hold plausible figures.
 * An unknown value is written as null rather than left out, so the set of keys stays the same from
 * one snapshot to the next.
 */
#include "monitor/miners/snapshot.h"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "monitor/miners/readings.h"

namespace corvane::monitor::miners {
namespace {

namespace bj = boost::json;

// Whole numbers are written without a fraction ("4080", not "4080.0").
bj::value reading(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return nullptr;
    // The bound is 2^53: below it a double holds whole numbers exactly and the cast fits an int64.
    // Casting a double too large for int64 would be undefined, so bigger values stay doubles.
    if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

bj::value reading(const std::optional<double>& value) { return value ? reading(*value) : bj::value(nullptr); }

// Fractions of a hash per second mean nothing and would only carry the
// rounding noise of the unit conversion.
bj::value hashrate(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    // 13500250000000.4 becomes the integer 13500250000000. Rates from 2^53 H/s up are rounded too
    // but remain doubles.
    return reading(std::round(*value));
}

bj::value optional(const std::optional<std::string>& value) { return value ? bj::value(*value) : bj::value(nullptr); }

// For whole counts; doubles go through reading() instead, which handles non-finite and whole
// values.
template <class T>
bj::value optional(const std::optional<T>& value) {
    return value ? bj::value(*value) : bj::value(nullptr);
}

// A board with no known readings still gives an object with its index, so it does not vanish from
// the list.
bj::object boardJson(const Board& board) {
    return {
        {"index", board.index},
        {"hashrate", hashrate(board.hashrate)},
        {"temperatureChip", reading(board.temperatureChip)},
        {"temperatureBoard", reading(board.temperatureBoard)},
        {"chips", optional(board.chips)},
    };
}

bj::object poolJson(const Pool& pool) {
    return {
        {"url", pool.url},
        {"user", pool.user},
        {"alive", pool.alive},
        {"active", pool.active},
        {"accepted", pool.accepted},
        {"rejected", pool.rejected},
    };
}

// A double holds a 32-bit int exactly, so the range test sees the true count, and the original int
// is returned.
std::optional<int> plausibleWhole(readings::Quantity quantity, std::optional<int> value) {
    if (!value || !readings::plausible(quantity, static_cast<double>(*value))) return std::nullopt;
    return value;
}

}  // namespace

void keepPlausible(Snapshot& s) {
    using readings::plausible;
    using readings::Quantity;
    s.hashrate = plausible(Quantity::deviceHashrate, s.hashrate);
    s.hashrateAverage = plausible(Quantity::deviceHashrate, s.hashrateAverage);
    s.hashrateExpected = plausible(Quantity::deviceHashrate, s.hashrateExpected);
    s.temperatureChip = plausible(Quantity::temperature, s.temperatureChip);
    s.temperatureBoard = plausible(Quantity::temperature, s.temperatureBoard);
    // The list has no place for an unknown speed, so a rejected one is removed and later fans move
    // up. The `!` tests whether the optional is empty, not whether the speed is zero.
    std::erase_if(s.fans, [](double rpm) { return !plausible(Quantity::fanSpeed, rpm); });
    s.fansFitted = plausibleWhole(Quantity::fansFitted, s.fansFitted);
    for (Board& board : s.boards) {
        // Boards have their own range, and totals are not recomputed: a board can lose its rate
        // while the machine keeps its own.
        board.hashrate = plausible(Quantity::boardHashrate, board.hashrate);
        board.temperatureChip = plausible(Quantity::temperature, board.temperatureChip);
        board.temperatureBoard = plausible(Quantity::temperature, board.temperatureBoard);
        board.chips = plausibleWhole(Quantity::chips, board.chips);
    }
    s.uptimeSeconds = plausible(Quantity::uptime, s.uptimeSeconds);
    s.powerWatts = plausible(Quantity::power, s.powerWatts);
}

bj::object toJson(const Snapshot& s) {
    bj::array fans;
    // A non-finite speed would become a null element here, keeping the positions of the others.
    for (const double rpm : s.fans) fans.push_back(reading(rpm));
    bj::array boards;
    for (const Board& board : s.boards) boards.push_back(boardJson(board));
    bj::array pools;
    for (const Pool& pool : s.pools) pools.push_back(poolJson(pool));

    bj::object out;
    out.reserve(32);  // room for the members the API adds beside these
    out["make"] = s.make;
    out["firmware"] = optional(s.firmware);
    out["model"] = optional(s.model);
    out["hashrate"] = hashrate(s.hashrate);
    out["hashrateAverage"] = hashrate(s.hashrateAverage);
    out["hashrateExpected"] = hashrate(s.hashrateExpected);
    out["temperatureChip"] = reading(s.temperatureChip);
    out["temperatureBoard"] = reading(s.temperatureBoard);
    // The arrays are moved, not copied, and must not be used after this.
    out["fans"] = std::move(fans);
    out["boards"] = std::move(boards);
    out["pools"] = std::move(pools);
    out["accepted"] = optional(s.accepted);
    out["rejected"] = optional(s.rejected);
    out["hardwareErrors"] = optional(s.hardwareErrors);
    out["uptimeSeconds"] = reading(s.uptimeSeconds);
    out["powerWatts"] = reading(s.powerWatts);
    return out;
}

}  // namespace corvane::monitor::miners
