// What the desktop module is told about and what it shows: alert starts in,
// desktop notifications out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/rules/alert_kinds.h"

namespace corvane::monitor::desktop {

using WallClock = std::chrono::system_clock;

// The kinds and their wording are the agent's one table (fleet/alert_kinds.h).
using rules::AlertKind;
using rules::alertKindName;
using rules::parseAlertKind;

struct AlertStart {
    std::string deviceId;    // "host:port"
    std::string deviceName;  // the user's name for the device; "" when it has none
    AlertKind kind = AlertKind::offline;
    // When the agent raised the alert (not the moment the condition began):
    // starts raised close together are told as one.
    WallClock::time_point raisedAt;
    // The reading behind the alert, for the text: minutes without an answer
    // (offline, written as a duration), °C (overheat), percent of the expected hashrate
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
