// The agent's status as /api/status answers it (the page itself is
// embedded: web/page_assets.h), with the start-up preference the installer
// records in state.json; the agent only reads it and never writes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/state/state_json.h"

namespace corvane::monitor::web {

enum class StartupSetting {
    notConfigured,  // no file, unreadable, or no boolean "settings"."startWithSystem"
    enabled,
    disabled,
};

// The preference in the file's "settings" member as the device list read it
// (none: not configured), which saves reading a long list once more.
StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings);

struct AgentStatus {
    std::string version;
    std::chrono::seconds uptime{0};
    StartupSetting startWithSystem = StartupSetting::notConfigured;
    bool tray = false;     // started with --tray
    bool startup = false;  // started with --startup (by the user's session)
    int devices = 0;        // listed and readable
    int online = 0;
    bool trayIcon = false;  // the tray item is registered with a watcher
    std::optional<std::string> stateError;  // why the device list could not be read
};

// {"app":"corvane-monitor","version":...,"uptimeSeconds":...,
//  "startWithSystem":true|false|null,"devices":<count>,"online":<count>,
//  "tray":...,"startup":...,"trayIcon":...}
// with null standing for "not configured".
std::string statusJson(const AgentStatus& status);

}  // namespace corvane::monitor::web
