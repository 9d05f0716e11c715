// The start-up preference the installer records in state.json, as the
// agent's status shows it. The agent only reads it and never writes it.
#pragma once

#include <optional>

#include "common/state/state_json.h"

namespace corvane::monitor {

enum class StartupSetting {
    notConfigured,  // no file, unreadable, or no boolean "settings"."startWithSystem"
    enabled,
    disabled,
};

// The preference in the file's "settings" member as the device list read it
// (none: not configured), which saves reading a long list once more.
StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings);

}  // namespace corvane::monitor
