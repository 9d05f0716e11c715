/*
 * Writes history points as JSON by appending to one string, with no document built in between.
 * Keys are literals and values are numbers, booleans or null, so nothing needs escaping. The
 * appendNumber() overloads go by type: whole numbers for times and counts, doubles for readings
 * through appendReading().
 */
#include "monitor/history/history_json.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace corvane::monitor::history {
namespace {

// Shortest form that reads back as the same double. The answer is written by
// hand: 90 days of points are some eleven thousand objects.
void appendNumber(std::string& out, double v) {
    // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room and
    // its error code is not looked at.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendNumber(std::string& out, std::int64_t v) {
    // The longest value, the lowest int64, takes 20 characters with its sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendReading(std::string& out, const std::optional<double>& v) {
    // JSON has no NaN or infinity; to_chars would write "nan" or "inf" and make the whole answer
    // unreadable to a parser.
    if (v && std::isfinite(*v)) {
        appendNumber(out, *v);
    } else {
        out += "null";
    }
}

}  // namespace

std::string devicePointsJson(std::span<const DevicePoint> points) {
    std::string out;
    // An estimate to spare reallocations, not a limit: longer numbers just make the string grow.
    out.reserve(16 + points.size() * 120);
    out += "{\"points\":[";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const DevicePoint& p = points[i];
        // The comma goes before each point but the first, so no points give a valid empty array.
        if (i > 0) out += ',';
        out += "{\"t\":";
        appendNumber(out, p.t);
        out += ",\"hashrate\":";
        appendReading(out, p.hashrate);
        out += ",\"temperatureChip\":";
        appendReading(out, p.temperatureChip);
        out += ",\"temperatureBoard\":";
        appendReading(out, p.temperatureBoard);
        out += ",\"fanRpm\":";
        appendReading(out, p.fanRpm);
        out += p.online ? ",\"online\":true}" : ",\"online\":false}";
    }
    out += "]}";
    return out;
}

std::string farmPointsJson(std::span<const FarmPoint> points) {
    std::string out;
    out.reserve(16 + points.size() * 72);
    out += "{\"points\":[";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const FarmPoint& p = points[i];
        if (i > 0) out += ',';
        out += "{\"t\":";
        appendNumber(out, p.t);
        out += ",\"hashrate\":";
        appendReading(out, p.hashrate);
        out += ",\"devices\":";
        appendNumber(out, p.devices);
        out += ",\"online\":";
        appendNumber(out, p.online);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace corvane::monitor::history
