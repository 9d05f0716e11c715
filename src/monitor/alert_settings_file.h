// The alert rules' settings as state.json keeps them, in its "settings"
// object beside the members the installer writes there. They are saved
// with the device list (fleet::FleetControl::saveSettings), which reads
// that object for the poll interval.
#pragma once

#include <optional>

#include "common/state/state_json.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor {

// The settings from the file's "settings" member as the device list read it
// (none: the defaults).
inline rules::Settings alertSettingsFrom(const std::optional<state::json::Value>& settings) {
    return rules::fromState(settings ? &*settings : nullptr);
}

}  // namespace corvane::monitor
