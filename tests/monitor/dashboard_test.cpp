/*
 * Builds an AgentStatus for each start-up setting, turns it into text with statusJson() and parses
 * that text again, so the checks cover members and value types rather than spacing or order.
 */
#include "monitor/web/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::monitor {
namespace {

using web::AgentStatus;
using web::StartupSetting;
using web::statusJson;

struct SettingCase {
    StartupSetting setting;
    nlohmann::json json;   // "startWithSystem" in the status
    const char* label;
};
// The setting has three states: notConfigured must come out as null, so that it can be told from a
// plain false.
const SettingCase kSettingCases[] = {
    {StartupSetting::enabled, true, "Ativado"},
    {StartupSetting::disabled, false, "Desativado"},
    {StartupSetting::notConfigured, nullptr, "Não configurado"},
};

AgentStatus sampleStatus(StartupSetting setting) {
    AgentStatus status;
    status.version = "1.0.9";
    status.uptime = std::chrono::seconds(3725);
    status.startWithSystem = setting;
    status.tray = true;
    status.devices = 3;
    status.online = 2;
    return status;
}

TEST(MonitorStatusJson, CarriesTheAgentsIdentityAndState) {
    for (const SettingCase& c : kSettingCases) {
        SCOPED_TRACE(c.label);
        const auto json = nlohmann::json::parse(statusJson(sampleStatus(c.setting)));
        EXPECT_EQ(json.at("app"), "corvane-monitor");
        EXPECT_EQ(json.at("version"), "1.0.9");
        EXPECT_EQ(json.at("uptimeSeconds"), 3725);
        EXPECT_EQ(json.at("startWithSystem"), c.json);
        EXPECT_EQ(json.at("devices"), 3);
        EXPECT_EQ(json.at("online"), 2);
        EXPECT_EQ(json.at("tray"), true);
        // sampleStatus() sets nothing for this member or trayIcon. With tray true and trayIcon
        // false, the test also shows that those two are separate.
        EXPECT_EQ(json.at("startup"), false);
        EXPECT_EQ(json.at("trayIcon"), false);
    }
}

}  // namespace
}  // namespace corvane::monitor
