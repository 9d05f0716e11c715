// The start-up preference the agent's status shows, from state.json as the
// device list reads it.
#include "monitor/web/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/state/state_file.h"
#include "monitor/fleet/device_list.h"
#include "test_env.h"

namespace corvane::monitor {
namespace {

using web::StartupSetting;
using web::startupSettingFrom;

using corvane::testing::IsolatedHomeTest;

// The preference in `content`, read as the agent reads the file: content that
// is no state file holds no settings.
StartupSetting fromContent(std::string_view content) {
    const auto state = corvane::state::parseContent(content);
    if (!state) return startupSettingFrom(std::nullopt);
    return startupSettingFrom(fleet::readDeviceList(state->object()).settings);
}

TEST(MonitorStateJson, TakesOnlyABooleanUnderSettings) {
    struct Case {
        const char* content;
        StartupSetting expected;
    };
    // There is no conversion: the string "true", the number 1 and null all count as not
    // configured. Content that is cut short or has text after the closing brace is refused as a
    // whole, even where the setting itself could be made out.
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
        EXPECT_EQ(fromContent(c.content), c.expected);
    }
}

// Pairs a state.json in the test's own home with a DeviceList that reads it, so that tests can
// change the file and look at the setting that results.
class MonitorStateFile : public IsolatedHomeTest {
protected:
    // Written out instead of taken from corvane::state::statePath(), which gives the list its
    // path. The tests thus also fail if the two stop naming the same file.
    std::string statePath() const { return home() + "/.config/Corvane/state.json"; }
    void writeState(const std::string& content) {
        // Cuts the file name off at the last slash, since the folder has to exist before the file
        // can be written.
        testing::makeDirs(statePath().substr(0, statePath().rfind('/')));
        testing::writeFile(statePath(), content, 0600);
    }
    StartupSetting shown() const { return startupSettingFrom(list.settings()); }
    // The path is worked out once, when the fixture is built. A test that changes HOME needs a
    // list of its own, as the homeless one below.
    fleet::DeviceList list{corvane::state::statePath()};
};

TEST_F(MonitorStateFile, FollowsTheFileAsTheListRereadsIt) {
    // There is no file yet, and loading must cope with that.
    list.load();
    EXPECT_EQ(shown(), StartupSetting::notConfigured);
    writeState(R"({"settings":{"startWithSystem":true}})");
    // Fatal, because without a reload shown() would still give the earlier setting.
    ASSERT_TRUE(list.reloadIfChanged());
    EXPECT_EQ(shown(), StartupSetting::enabled);
    writeState(R"({"settings":{"startWithSystem":false},"devices":[]})");
    ASSERT_TRUE(list.reloadIfChanged());
    EXPECT_EQ(shown(), StartupSetting::disabled);
}

TEST_F(MonitorStateFile, WhatCannotBeReadCountsAsNotConfigured) {
    // Both variables must go before the list is made, as statePath() is called in its initialiser.
    env().unset("HOME");
    env().unset("XDG_CONFIG_HOME");
    fleet::DeviceList homeless{corvane::state::statePath()};
    homeless.load();
    EXPECT_EQ(startupSettingFrom(homeless.settings()), StartupSetting::notConfigured);
    env().set("HOME", home());

    struct Case {
        const char* label;
        // Puts something unreadable at statePath(). It runs after the readable file was removed
        // and before the list loads again.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"no permission",
         [&] {
             writeState(R"({"settings":{"startWithSystem":true}})");
             ASSERT_EQ(::chmod(statePath().c_str(), 0), 0);
         }},
        {"a folder", [&] { testing::makeDirs(statePath()); }},
        // A FIFO without a writer would block a plain read for ever.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(statePath().c_str(), 0600), 0); }},
        {"not JSON", [&] { writeState(R"({"settings":{"startWithSystem":true})"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string_view(c.label) == "no permission" && ::geteuid() == 0) continue;  // root reads it anyway
        // Readable first, so that a list keeping what it last read shows.
        writeState(R"({"settings":{"startWithSystem":true}})");
        list.load();
        ASSERT_EQ(shown(), StartupSetting::enabled);
        // The path has to be free, since mkfifo() fails on an existing name and a folder cannot
        // replace a file.
        std::filesystem::remove_all(statePath());
        c.plant();
        list.load();
        EXPECT_EQ(shown(), StartupSetting::notConfigured);
        // Clears what was planted, or the next writeState() would meet it: a folder cannot be
        // written as a file, and opening a FIFO to write waits for a reader.
        std::filesystem::remove_all(statePath());
    }
}

}  // namespace
}  // namespace corvane::monitor
