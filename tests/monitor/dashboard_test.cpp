#include "monitor/dashboard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::monitor {
namespace {

TEST(MonitorUptime, ShowsTheTwoLargestUnits) {
    struct Case {
        long long seconds;
        const char* expected;
    };
    const Case cases[] = {
        {-5, "0 s"},
        {0, "0 s"},
        {59, "59 s"},
        {60, "1 min 00 s"},
        {3599, "59 min 59 s"},
        {3600, "1 h 00 min"},
        {3660 + 59, "1 h 01 min"},
        {86399, "23 h 59 min"},
        {86400, "1 d 00 h"},
        {90061, "1 d 01 h"},
        {400LL * 86400, "400 d 00 h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatUptime(std::chrono::seconds(c.seconds)), c.expected);
    }
}

struct SettingCase {
    StartupSetting setting;
    nlohmann::json json;   // "startWithSystem" in the status
    const char* label;     // as the page shows it
};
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
        EXPECT_EQ(json.at("startup"), false);
        EXPECT_EQ(json.at("trayIcon"), false);
    }
}

TEST(MonitorDashboardPage, IsFilledInCompletely) {
    for (const SettingCase& c : kSettingCases) {
        SCOPED_TRACE(c.label);
        const std::string page = dashboardPage(sampleStatus(c.setting));
        EXPECT_EQ(page.find("{{"), std::string::npos) << "placeholder left in the page";
        EXPECT_NE(page.find("<html lang=\"pt-BR\">"), std::string::npos);
        EXPECT_NE(page.find(">1.0.9<"), std::string::npos);
        EXPECT_NE(page.find(">1 h 02 min<"), std::string::npos);
        EXPECT_NE(page.find("data-seconds=\"3725\""), std::string::npos);
        EXPECT_NE(page.find(std::string("id=\"start-with-system\">") + c.label + "<"), std::string::npos);
        EXPECT_NE(page.find("Nenhum equipamento encontrado ainda."), std::string::npos);
    }
}

TEST(MonitorDashboardPage, ShowsWhyTheDeviceListWasNotRead) {
    AgentStatus status = sampleStatus(StartupSetting::enabled);
    EXPECT_NE(dashboardPage(status).find("id=\"state-error\" role=\"alert\" hidden></p>"), std::string::npos);
    status.stateError = "state.json inválido: <syntax error>";
    const std::string page = dashboardPage(status);
    EXPECT_NE(page.find("id=\"state-error\" role=\"alert\">Lista de equipamentos ignorada: state.json inválido: "
                        "&lt;syntax error&gt;</p>"),
              std::string::npos);
}

TEST(MonitorDashboardPage, EscapesTheVersionText) {
    AgentStatus status = sampleStatus(StartupSetting::enabled);
    status.version = "1.0<b>&\"";
    const std::string page = dashboardPage(status);
    EXPECT_NE(page.find("1.0&lt;b&gt;&amp;&quot;"), std::string::npos);
    EXPECT_EQ(page.find("1.0<b>"), std::string::npos);
}

}  // namespace
}  // namespace corvane::monitor
