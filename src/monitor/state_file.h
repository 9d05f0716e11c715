// What the agent reads from its state file, "state.json" in its folder under
// the user configuration folder. The installer records the start-up
// preference there; the agent only reads it and never writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/state/state_json.h"

namespace corvane::monitor {

enum class StartupSetting {
    notConfigured,  // no file, unreadable, or no boolean "settings"."startWithSystem"
    enabled,
    disabled,
};

// <config>/Corvane/state.json, where <config> is the user configuration
// folder or, when that cannot be used, $HOME/.config. Fails with the home
// lookup's error when neither is available.
Expected<std::string> statePath();

// The "settings"."startWithSystem" member of a state file's content; any
// content that does not hold it as a boolean counts as not configured.
StartupSetting startupSettingFromJson(std::string_view content);

// Reads the state file afresh. A missing, unreadable or malformed file, and
// anything but a regular file, count as not configured.
StartupSetting readStartupSetting();

// The same from the file's "settings" member as the device list read it
// (none: not configured), which saves reading a long list once more.
StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings);

}  // namespace corvane::monitor
