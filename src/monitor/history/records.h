// What the history keeps: the readings of one poll, the rows made of them,
// and the points the queries return. Times are Unix seconds (UTC); unknown
// readings are empty, never 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::monitor::history {

inline constexpr std::int64_t kMinute = 60;
inline constexpr std::int64_t kQuarter = 15 * kMinute;
inline constexpr std::int64_t kHour = 3600;
inline constexpr std::int64_t kDay = 24 * kHour;
// Minute rows are kept 48 hours, 15-minute rows and alerts 90 days.
inline constexpr std::int64_t kMinuteRetention = 48 * kHour;
inline constexpr std::int64_t kQuarterRetention = 90 * kDay;

// Start of the minute or quarter hour holding `t` (also for negative `t`).
constexpr std::int64_t floorTo(std::int64_t t, std::int64_t step) {
    const std::int64_t r = t % step;
    return r < 0 ? t - r - step : t - r;
}

// One poll of one device.
struct Sample {
    bool online = false;
    std::optional<double> hashrate;          // H/s
    std::optional<double> temperatureChip;   // hottest chip, °C
    std::optional<double> temperatureBoard;  // hottest board, °C
    std::optional<double> fanRpmMean;
    std::optional<std::int64_t> acceptedTotal;  // shares since the miner started
    std::optional<std::int64_t> rejectedTotal;
    std::optional<double> powerWatts;
};

// One device in one minute (or, rolled up, one quarter hour).
struct DeviceRow {
    std::string device;
    std::int64_t t = 0;  // start of the minute
    bool online = false;
    std::optional<double> hashrate;          // mean
    std::optional<double> temperatureChip;   // hottest
    std::optional<double> temperatureBoard;  // hottest
    std::optional<double> fanRpm;            // mean
    std::optional<std::int64_t> accepted;    // shares in the minute
    std::optional<std::int64_t> rejected;
    std::optional<double> powerWatts;        // mean
};

// Every device's row of one minute.
struct Minute {
    std::int64_t t = 0;
    std::vector<DeviceRow> rows;
};

struct DevicePoint {
    std::int64_t t = 0;
    std::optional<double> hashrate;
    std::optional<double> temperatureChip;
    std::optional<double> temperatureBoard;
    std::optional<double> fanRpm;
    bool online = false;
    bool operator==(const DevicePoint&) const = default;
};

// A minute (or quarter) a device was online in, with its mean hashrate.
struct HashratePoint {
    std::int64_t t = 0;
    double hashrate = 0;
    bool operator==(const HashratePoint&) const = default;
};

struct FarmPoint {
    std::int64_t t = 0;
    std::optional<double> hashrate;  // sum over the devices that reported one
    std::int64_t devices = 0;        // devices polled in the minute
    std::int64_t online = 0;
    bool operator==(const FarmPoint&) const = default;
};

// The farm's energy over a span of written minutes: the sum of each
// minute's power (watt-minutes; / 60 gives watt-hours), the minutes that
// had one, and the end of the last of them.
struct Energy {
    double wattMinutes = 0;
    std::int64_t minutes = 0;
    std::optional<std::int64_t> through;
    bool operator==(const Energy&) const = default;
};

struct AlertEntry {
    std::string device;
    std::string kind;
    std::int64_t since = 0;
    std::optional<std::int64_t> ended;  // empty while the alert lasts (or the agent stopped first)
    bool operator==(const AlertEntry&) const = default;
};

}  // namespace corvane::monitor::history
