// Reading values out of miner replies, whatever form the firmware sends them
// in: JSON numbers, numbers sent as strings (" 69.25"), empty strings for
// "nothing", temperatures packed as dash-joined strings ("48-80-49-70", also
// with negatives: "-5--12-40"), and sentinels that mean "no sensor" (-273
// and 0). Each function answers "unknown" (an empty optional or list) rather
// than a made-up zero, never throws, and gives finite numbers only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::monitor::miners::readings {

// What a reading measures, for its plausible range.
enum class Quantity {
    temperature,     // °C, chip or board
    fanSpeed,        // RPM
    power,           // W, the whole machine
    deviceHashrate,  // H/s, the whole machine (actual, average or expected)
    boardHashrate,   // H/s, one hash board
    uptime,          // seconds since the mining program started
    chips,           // chips found on one board
    fansFitted,      // fans the firmware says are fitted
};

struct Range {
    Quantity quantity;
    double lowest;
    double highest;
};

// The plausible range of each quantity, the one table every family's parser
// and the snapshot's last check read. A reading outside it is sensor garbage
// (a wrapped counter, a float read as an integer, 1e308 from a bad ADC) and
// is unknown rather than a number an alert or a chart would act on.
const std::array<Range, 8>& plausibleRanges();
const Range& plausibleRange(Quantity quantity);

// `value` when it is finite and inside the quantity's range, else empty.
std::optional<double> plausible(Quantity quantity, std::optional<double> value);

// A finite number held by a JSON number or by a string that holds only a
// number (surrounding spaces allowed); empty optional for anything else.
std::optional<double> number(const boost::json::value& value);
std::optional<double> numberFromText(std::string_view text);

// The member `key` of an object (exact key); null when `object` is not an
// object or lacks it. Never throws.
const boost::json::value& member(const boost::json::value& object, std::string_view key);

// A non-negative whole count (shares, errors, chips); empty when the value is
// not a number, is negative or is not whole.
std::optional<std::int64_t> count(const boost::json::value& value);

// A whole count inside the quantity's plausible range (chips on a board,
// fans fitted); empty when the value is no such count.
std::optional<int> plausibleCount(Quantity quantity, const boost::json::value& value);

// One temperature in °C; empty for the sentinels (0, -273 and below) and
// outside the plausible range.
std::optional<double> temperature(double reading);
std::optional<double> temperature(const boost::json::value& value);

// Every temperature a value holds: a number, a numeric string, or a
// dash-joined string ("48-80-49-70", "-5--12"). Sentinels are left out; a
// string that is not entirely such a list gives none.
std::vector<double> temperatures(const boost::json::value& value);
std::vector<double> dashJoined(std::string_view text);

// The highest of `a` and `b`, either of which may be unknown.
std::optional<double> hottest(std::optional<double> a, std::optional<double> b);
std::optional<double> hottest(const std::vector<double>& readings);
// hottest(temperatures(value)), without a list for a plain number.
std::optional<double> hottestTemperature(const boost::json::value& value);

// A fan speed in RPM; empty for 0 (an empty slot), negative values and
// implausible ones.
std::optional<double> fanSpeed(const boost::json::value& value);

// A hash rate in H/s from a value in units of `factor` H/s (1e6 for MH/s);
// empty when negative, not finite or beyond what any whole machine hashes.
std::optional<double> hashrate(const boost::json::value& value, double factor);

// a + b when both are known (empty if that overflows), the known one when
// only one is, empty when neither is.
std::optional<double> sum(std::optional<double> a, std::optional<double> b);

}  // namespace corvane::monitor::miners::readings
