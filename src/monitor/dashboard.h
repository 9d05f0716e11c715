// The agent's status as /api/status answers it (the page itself is
// embedded: web/page_assets.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "monitor/state_file.h"

namespace corvane::monitor {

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

}  // namespace corvane::monitor
