/*
 * Builds the agent's status as JSON and derives the start-up preference shown in it. A missing
 * preference goes from an empty optional to notConfigured to null, so a client can tell it from an
 * explicit false.
 */
#include "monitor/web/status.h"

#include <boost/json/object.hpp>

#include "common/state/settings.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::web {

StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings) {
    const std::optional<bool> on = state::readStartupRecord(settings ? &*settings : nullptr).startWithSystem;
    if (!on) return StartupSetting::notConfigured;
    return *on ? StartupSetting::enabled : StartupSetting::disabled;
}


std::string statusJson(const AgentStatus& status) {
    boost::json::object json;
    json["app"] = "corvane-monitor";
    json["version"] = status.version;
    // A negative uptime is shown as 0.
    json["uptimeSeconds"] = status.uptime.count() < 0 ? 0 : status.uptime.count();
    // There is no default case: a new enumerator without a case here would leave the member out of
    // the answer, and compilers can warn about it.
    switch (status.startWithSystem) {
        case StartupSetting::enabled: json["startWithSystem"] = true; break;
        case StartupSetting::disabled: json["startWithSystem"] = false; break;
        case StartupSetting::notConfigured: json["startWithSystem"] = nullptr; break;
    }
    json["devices"] = status.devices;
    json["online"] = status.online;
    json["tray"] = status.tray;
    json["startup"] = status.startup;
    json["trayIcon"] = status.trayIcon;
    return jsonText(json, MemberOrder::asBuilt);
}

}  // namespace corvane::monitor::web
