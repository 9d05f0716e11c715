#include "monitor/miners/readings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::monitor::miners::readings {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A decimal number at the start of `text` (optional "-", digits, optional
// fraction, optional exponent); its length through `used`.
std::optional<double> leadingNumber(std::string_view text, std::size_t& used) {
    // from_chars would also read "inf" and "nan", which are not readings.
    std::size_t digitAt = !text.empty() && text[0] == '-' ? 1 : 0;
    if (digitAt >= text.size() || text[digitAt] < '0' || text[digitAt] > '9') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    used = static_cast<std::size_t>(end - text.data());
    return value;
}

// The bounds are generous on purpose: no machine sold reaches them, so a
// reading beyond one is never a real extreme that an alert should see.
constexpr std::array<Range, 8> kPlausible{{
    // Air- and immersion-cooled machines run from a frosty shed (-40) to
    // far past their own cut-off (about 95-125 °C on chips).
    {Quantity::temperature, -40.0, 200.0},
    // The fastest fans fitted to miners turn at about 7,000-9,000 RPM.
    {Quantity::fanSpeed, 0.0, 30000.0},
    // The largest hydro-cooled machines draw about 10 kW.
    {Quantity::power, 0.0, 100000.0},
    // 1 EH/s: about a thousand times the fastest SHA-256 machine of today.
    {Quantity::deviceHashrate, 0.0, 1e18},
    // A machine has three or four boards; one board above 1e17 H/s is not one.
    {Quantity::boardHashrate, 0.0, 1e17},
    // Just over 31 years: a miner does not run that long without a restart.
    {Quantity::uptime, 0.0, 1e9},
    // Boards carry at most a few hundred chips.
    {Quantity::chips, 0.0, 100000.0},
    // Firmwares offer eight fan slots at most.
    {Quantity::fansFitted, 0.0, 64.0},
    // Share and error counts need no row: readings::count takes whole
    // non-negative counters only, and any such count can be real.
}};

}  // namespace

const std::array<Range, 8>& plausibleRanges() { return kPlausible; }

const Range& plausibleRange(Quantity quantity) {
    for (const Range& range : kPlausible) {
        if (range.quantity == quantity) return range;
    }
    // Every quantity has its row; the first keeps this total.
    return kPlausible.front();
}

std::optional<double> plausible(Quantity quantity, std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    const Range& range = plausibleRange(quantity);
    if (*value < range.lowest || *value > range.highest) return std::nullopt;
    return value;
}

std::optional<double> numberFromText(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::size_t used = 0;
    const auto value = leadingNumber(text, used);
    if (!value || used != text.size()) return std::nullopt;
    return value;
}

std::optional<double> number(const boost::json::value& value) {
    double d = 0;
    switch (value.kind()) {
        case boost::json::kind::double_: d = value.get_double(); break;
        case boost::json::kind::int64: d = static_cast<double>(value.get_int64()); break;
        case boost::json::kind::uint64: d = static_cast<double>(value.get_uint64()); break;
        case boost::json::kind::string: return numberFromText(value.get_string());
        default: return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

const boost::json::value& member(const boost::json::value& object, std::string_view key) {
    static const boost::json::value null;
    const boost::json::object* members = object.if_object();
    if (members == nullptr) return null;
    const boost::json::value* found = members->if_contains(key);
    return found == nullptr ? null : *found;
}

std::optional<std::int64_t> count(const boost::json::value& value) {
    if (value.is_uint64()) {
        const auto n = value.get_uint64();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_int64()) {
        const auto n = value.get_int64();
        if (n < 0) return std::nullopt;
        return n;
    }
    const auto d = number(value);
    // Doubles from 2^63 on do not fit.
    if (!d || *d < 0 || *d >= 9223372036854775808.0 || std::floor(*d) != *d) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<int> plausibleCount(Quantity quantity, const boost::json::value& value) {
    // Checked before the narrowing: a count past INT_MAX must not wrap into
    // one that looks plausible.
    const auto n = count(value);
    if (!n || *n > std::numeric_limits<int>::max() || !plausible(quantity, static_cast<double>(*n))) {
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

std::optional<double> temperature(double reading) {
    if (reading == 0) return std::nullopt;
    return plausible(Quantity::temperature, reading);
}

std::optional<double> temperature(const boost::json::value& value) {
    const auto d = number(value);
    if (!d) return std::nullopt;
    return temperature(*d);
}

namespace {

// Gives `keep` each temperature of a dash-joined list ("61-63-62"); false,
// and what was given is to be dropped, when the text is no such list.
template <class Keep>
bool readDashJoined(std::string_view text, Keep keep) {
    text = trimmed(text);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t used = 0;
        // A "-" here is a sign: the separator before it was consumed below.
        const auto value = leadingNumber(text.substr(at), used);
        if (!value) return false;
        if (const auto t = temperature(*value)) keep(*t);
        at += used;
        if (at == text.size()) break;
        if (text[at] != '-' || at + 1 == text.size()) return false;
        ++at;
    }
    return true;
}

}  // namespace

std::vector<double> dashJoined(std::string_view text) {
    std::vector<double> found;
    if (!readDashJoined(text, [&found](double t) { found.push_back(t); })) return {};
    return found;
}

std::vector<double> temperatures(const boost::json::value& value) {
    if (value.is_string()) return dashJoined(value.get_string());
    if (const auto t = temperature(value)) return {*t};
    return {};
}

std::optional<double> hottest(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return *a > *b ? a : b;
}

std::optional<double> hottest(const std::vector<double>& readings) {
    std::optional<double> top;
    for (const double r : readings) top = hottest(top, r);
    return top;
}

std::optional<double> hottestTemperature(const boost::json::value& value) {
    if (value.is_string()) {
        // Read on every poll for every board: no list for the readings.
        std::optional<double> top;
        if (!readDashJoined(value.get_string(), [&top](double t) { top = hottest(top, t); })) return std::nullopt;
        return top;
    }
    return temperature(value);
}

std::optional<double> fanSpeed(const boost::json::value& value) {
    const auto d = number(value);
    if (!d || *d <= 0) return std::nullopt;
    return plausible(Quantity::fanSpeed, d);
}

std::optional<double> hashrate(const boost::json::value& value, double factor) {
    const auto d = number(value);
    if (!d || *d < 0) return std::nullopt;
    return plausible(Quantity::deviceHashrate, *d * factor);
}

std::optional<double> sum(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    const double total = *a + *b;
    if (!std::isfinite(total)) return std::nullopt;
    return total;
}

}  // namespace corvane::monitor::miners::readings
