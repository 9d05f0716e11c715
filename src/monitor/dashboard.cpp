/*
 * Turns an AgentStatus snapshot into one JSON object; ordered_json keeps the members in the order
 * they are assigned here.
 */
#include "monitor/dashboard.h"

#include <nlohmann/json.hpp>

namespace corvane::monitor {

std::string statusJson(const AgentStatus& status) {
    nlohmann::ordered_json json;
    json["app"] = "corvane-monitor";
    json["version"] = status.version;
    // A negative uptime is reported as 0.
    json["uptimeSeconds"] = status.uptime.count() < 0 ? 0 : status.uptime.count();
    switch (status.startWithSystem) {
        case StartupSetting::enabled: json["startWithSystem"] = true; break;
        case StartupSetting::disabled: json["startWithSystem"] = false; break;
        // Written as null so that a reader can tell "not configured" from false.
        case StartupSetting::notConfigured: json["startWithSystem"] = nullptr; break;
    }
    json["devices"] = status.devices;
    json["online"] = status.online;
    json["tray"] = status.tray;
    json["startup"] = status.startup;
    json["trayIcon"] = status.trayIcon;
    return json.dump();
}

}  // namespace corvane::monitor
