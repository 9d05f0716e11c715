// What the desktop module is told about and what it shows: alert starts in,
// desktop notifications out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::monitor::desktop {

using WallClock = std::chrono::system_clock;

enum class AlertKind { offline, overheat, hashrateLow, poolDead, fanStopped };

// The kind's name in the agent's API ("offline", "overheat", "hashrateLow",
// "poolDead", "fanStopped"), and back (nothing for another text).
std::string_view alertKindName(AlertKind kind);
std::optional<AlertKind> parseAlertKind(std::string_view name);

struct AlertStart {
    std::string deviceId;    // "host:port"
    std::string deviceName;  // the user's name for the device; "" when it has none
    AlertKind kind = AlertKind::offline;
    // When the agent raised the alert (not the moment the condition began):
    // starts raised close together are told as one.
    WallClock::time_point raisedAt;
    // The reading behind the alert, for the text: minutes without an answer
    // (offline), °C (overheat), percent of the expected hashrate
    // (hashrateLow); nothing for the other kinds or when unknown.
    std::optional<double> reading;
};

struct Notification {
    std::string summary;
    std::string body;
    std::string deviceId;  // what clicking it opens; "" for a summary of many devices
    bool operator==(const Notification&) const = default;
};

}  // namespace corvane::monitor::desktop
