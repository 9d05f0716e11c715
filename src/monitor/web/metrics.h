// GET /metrics: the fleet and the agent's polls in the Prometheus text
// exposition format 0.0.4, for farms that aggregate many agents.
//
// Every family has its # HELP and # TYPE lines once, even without samples,
// so a scrape always shows the same families. A device is labelled by its id
// ("host:port"), never by the user's name for it. A reading the device did
// not give, or any reading of a device that is offline, has no sample.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/rules/alerts.h"
#include "monitor/miners/snapshot.h"
#include "monitor/poll/poll_stats.h"

namespace corvane::monitor::web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct DeviceMetrics {
    std::string id;  // "host:port"
    bool online = false;
    // The last readings, kept while offline for its make and model labels;
    // none before the device first answered.
    std::shared_ptr<const miners::Snapshot> snapshot;
    std::vector<rules::AlertKind> alerts;  // active now
    // The firmware's reading, else the nominal power the user set (fleet/energy.h).
    std::optional<double> powerWatts = std::nullopt;
    bool unreadable = false;  // not online, but answering with replies that cannot be read
};

// Families and their labels:
//   corvane_device_up{device,make,model}                          1 online, 0 not
//   corvane_device_hashrate_hashes_per_second{device}
//   corvane_device_expected_hashrate_hashes_per_second{device}
//   corvane_device_temperature_celsius{device,board,sensor}     sensor "chip" or "board";
//       per board by the firmware's index, or without `board` for a reading
//       of the whole device that no board carries
//   corvane_device_fan_rpm{device,fan}                           fan: 0-based position among the fans listed
//   corvane_device_shares_total{device,result}                   counter; result "accepted" or "rejected"
//   corvane_device_hardware_errors_total{device}                 counter
//   corvane_device_uptime_seconds{device}
//   corvane_device_power_watts{device}
//   corvane_device_efficiency_joules_per_terahash{device}        only where the power (read or
//       nominal) and the hashrate are both known
//   corvane_pool_up{device,pool,url}                             pool: 0-based position in the miner's list
//   corvane_device_alert{device,kind}                            1, for active alerts only
//   corvane_device_offline{device}                               1 no answer at all (the offline
//       alert's condition), 0 online or unreadable
//   corvane_device_fans_fitted{device}                           as the firmware states it
//   corvane_pool_active{device,pool,url}                         1 the pool in use, 0 the others
//   corvane_poll_duration_seconds                                histogram
//   corvane_polls_total{result}                                  counter; result "ok", "error" or "timeout"
std::string renderMetrics(std::span<const DeviceMetrics> devices, const poll::PollStats::Totals& polls);

// `value` as a label value inside double quotes: backslash, double quote
// and line feed escaped, each byte that is not valid UTF-8 as U+FFFD.
void appendLabelValue(std::string& out, std::string_view value);

}  // namespace corvane::monitor::web
