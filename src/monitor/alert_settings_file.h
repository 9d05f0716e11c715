// The alert rules' settings as state.json keeps them, in its "settings"
// object beside the members the installer writes there.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/state/state_json.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor {

// The settings the file at `path` holds; the defaults for whatever it lacks,
// and when it (or its path) cannot be read.
rules::Settings readAlertSettings(const Expected<std::string>& path);

// The same from the file's "settings" member, already read (none: the defaults).
rules::Settings alertSettingsFrom(const std::optional<state::json::Value>& settings);

// Writes our members of "settings", keeping every other member as it was.
// Fails with "não foi possível salvar as configurações: <why>".
Error saveAlertSettings(const Expected<std::string>& path, const rules::Settings& settings);

}  // namespace corvane::monitor
