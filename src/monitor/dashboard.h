// The agent's dashboard: the page the user's browser shows and the JSON
// status it refreshes from.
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
    std::optional<std::string> stateError;  // why the device list could not be read (page only)
};

// {"app":"corvane-monitor","version":...,"uptimeSeconds":...,
//  "startWithSystem":true|false|null,"devices":<count>,"online":<count>,
//  "tray":...,"startup":...,"trayIcon":...}
// with null standing for "not configured".
std::string statusJson(const AgentStatus& status);

// The whole HTML page, already filled in so that it reads right before its
// script first refreshes it.
std::string dashboardPage(const AgentStatus& status);

// Uptime as the page shows it: "42 s", "3 min 07 s", "5 h 02 min", "2 d 04 h".
std::string formatUptime(std::chrono::seconds uptime);

}  // namespace corvane::monitor
