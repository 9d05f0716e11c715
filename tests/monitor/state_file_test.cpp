#include "monitor/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "common/state/state_file.h"
#include "test_env.h"

namespace corvane::monitor {
namespace {

using corvane::testing::IsolatedHomeTest;

TEST(MonitorStateJson, TakesOnlyABooleanUnderSettings) {
    struct Case {
        const char* content;
        StartupSetting expected;
    };
    const Case cases[] = {
        {R"({"settings":{"startWithSystem":true}})", StartupSetting::enabled},
        {R"({"settings":{"startWithSystem":false}})", StartupSetting::disabled},
        // The form the installer writes, with the agent's own members around it.
        {"{\n  \"devices\": [],\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n"
         "    \"startWithSystem\": true,\n    \"startupConfigured\": true\n  }\n}",
         StartupSetting::enabled},
        // Only the top level's "settings" counts.
        {R"({"devices":[{"host":"127.0.0.1","settings":{"startWithSystem":false}}],"settings":{"startWithSystem":true}})",
         StartupSetting::enabled},
        {R"({"devices":[{"settings":{"startWithSystem":true}}]})", StartupSetting::notConfigured},
        {R"({"settings":{"startWithSystem":"true"}})", StartupSetting::notConfigured},
        {R"({"settings":{"startWithSystem":1}})", StartupSetting::notConfigured},
        {R"({"settings":{"startWithSystem":null}})", StartupSetting::notConfigured},
        {R"({"settings":{"startupConfigured":true}})", StartupSetting::notConfigured},
        {R"({"settings":"on"})", StartupSetting::notConfigured},
        {R"({"startWithSystem":true})", StartupSetting::notConfigured},
        {R"([{"settings":{"startWithSystem":true}}])", StartupSetting::notConfigured},
        {"{}", StartupSetting::notConfigured},
        {"null", StartupSetting::notConfigured},
        {"", StartupSetting::notConfigured},
        {R"({"settings":{"startWithSystem":true})", StartupSetting::notConfigured},
        {R"({"settings":{"startWithSystem":true}} trailing)", StartupSetting::notConfigured},
        {"\xff\xfe{}", StartupSetting::notConfigured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(startupSettingFromJson(c.content), c.expected);
        // The same from the member as the device list reads it.
        const auto state = corvane::state::parseContent(c.content);
        if (!state || !state->isObject()) continue;
        const auto* settings = corvane::state::json::find(state->object(), "settings");
        EXPECT_EQ(startupSettingFrom(settings ? std::optional(*settings) : std::nullopt), c.expected);
    }
}

class MonitorStateFile : public IsolatedHomeTest {
protected:
    std::string defaultStatePath() const { return home() + "/.config/Corvane/state.json"; }
    void writeState(const std::string& path, const std::string& content) {
        testing::makeDirs(path.substr(0, path.rfind('/')));
        testing::writeFile(path, content, 0600);
    }
};

TEST_F(MonitorStateFile, PathFollowsTheConfigurationFolderLookup) {
    struct Case {
        const char* name;
        std::optional<std::string> xdgConfigHome;  // nullopt: unset
        std::string expected;                      // relative to the test's root folder
    };
    const Case cases[] = {
        {"default", std::nullopt, "home/.config/Corvane/state.json"},
        {"absolute XDG_CONFIG_HOME", root() / "cfg/", "cfg/Corvane/state.json"},
        {"relative XDG_CONFIG_HOME", std::string("cfg"), "home/.config/Corvane/state.json"},
        {"empty XDG_CONFIG_HOME", std::string(""), "home/.config/Corvane/state.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xdgConfigHome) {
            env().set("XDG_CONFIG_HOME", *c.xdgConfigHome);
        } else {
            env().unset("XDG_CONFIG_HOME");
        }
        const auto path = statePath();
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(*path, root() / c.expected);
    }
}

TEST_F(MonitorStateFile, PathFailsWithoutHomeOrConfigurationFolder) {
    env().unset("HOME");
    const auto path = statePath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "$HOME is not defined");
}

TEST_F(MonitorStateFile, ReadsTheFileAfreshOnEveryCall) {
    EXPECT_EQ(readStartupSetting(), StartupSetting::notConfigured);
    writeState(defaultStatePath(), R"({"settings":{"startWithSystem":true}})");
    EXPECT_EQ(readStartupSetting(), StartupSetting::enabled);
    writeState(defaultStatePath(), R"({"settings":{"startWithSystem":false}})");
    EXPECT_EQ(readStartupSetting(), StartupSetting::disabled);
}

TEST_F(MonitorStateFile, ReadsFromXdgConfigHome) {
    env().set("XDG_CONFIG_HOME", root() / "cfg");
    writeState(defaultStatePath(), R"({"settings":{"startWithSystem":false}})");
    writeState(root() / "cfg/Corvane/state.json", R"({"settings":{"startWithSystem":true}})");
    EXPECT_EQ(readStartupSetting(), StartupSetting::enabled);
}

TEST_F(MonitorStateFile, WhatCannotBeReadCountsAsNotConfigured) {
    env().unset("HOME");
    EXPECT_EQ(readStartupSetting(), StartupSetting::notConfigured);
    env().set("HOME", home());

    writeState(defaultStatePath(), R"({"settings":{"startWithSystem":true}})");
    ASSERT_EQ(::chmod(defaultStatePath().c_str(), 0), 0);
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_EQ(readStartupSetting(), StartupSetting::notConfigured);
    }
    ASSERT_EQ(::unlink(defaultStatePath().c_str()), 0);

    testing::makeDirs(defaultStatePath());
    EXPECT_EQ(readStartupSetting(), StartupSetting::notConfigured);
    ASSERT_EQ(::rmdir(defaultStatePath().c_str()), 0);

    // A FIFO without a writer would block a plain read for ever.
    ASSERT_EQ(::mkfifo(defaultStatePath().c_str(), 0600), 0);
    EXPECT_EQ(readStartupSetting(), StartupSetting::notConfigured);
}

}  // namespace
}  // namespace corvane::monitor
