// The "settings" member of state.json as both programs see it: the table's
// ranges and defaults, the lenient reading of what a file holds, the
// installer's record, and where the file is.
#include "common/state/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "common/state/state_file.h"
#include "test_env.h"

namespace corvane::state {
namespace {

// A "settings" member holding just `name`: `stored` (JSON text), or nothing.
json::Value settingsWith(std::string_view name, const char* stored) {
    // settingsWith("pollSeconds", "2.5") parses {"pollSeconds": 2.5}. `stored` goes in as raw
    // JSON, so a string value must bring its own quotes.
    const std::string text = stored != nullptr ? "{\"" + std::string(name) + "\": " + stored + "}" : "{}";
    auto parsed = json::parse(text);
    // ASSERT macros return nothing and cannot be used in a function that returns a value, so a bad
    // text is reported here and the caller goes on with a default Value.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value{};
}

const Setting& row(std::string_view name) {
    const Setting* found = findSetting(name);
    EXPECT_NE(found, nullptr) << name;
    // The fallback is static because a reference to it is returned; an unknown name then fails the
    // test without a null pointer being followed.
    static const Setting none{};
    return found != nullptr ? *found : none;
}

TEST(StateSettings, NumbersAtAndBeyondTheirRangeAndOfOtherKinds) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: missing
        bool accepted;       // by the table as it stands (only for numbers)
        double readsAs;
    };
    // pollSeconds alone is pulled to the nearer end of its range: 0.99 reads as 1 and 3600.5 as
    // 3600, but zero, negative numbers and other kinds give its default, 10. The other settings
    // fall back to their default as soon as a number is out of range, so 1440.5 offline minutes
    // read as 5, not 1440. desktopSetupVersion must also be whole, so 1.5 reads as 0.
    const Case cases[] = {
        {"pollSeconds", nullptr, false, 10},
        {"pollSeconds", "0.99", false, 1},
        {"pollSeconds", "0.5", false, 1},  // what the device list once allowed
        {"pollSeconds", "1", true, 1},
        {"pollSeconds", "2.5", true, 2.5},
        {"pollSeconds", "3600", true, 3600},
        {"pollSeconds", "3600.5", false, 3600},
        {"pollSeconds", "100000", false, 3600},
        {"pollSeconds", "0", false, 10},
        {"pollSeconds", "-3", false, 10},
        {"pollSeconds", "\"5\"", false, 10},
        {"pollSeconds", "true", false, 10},
        {"pollSeconds", "null", false, 10},
        {"offlineMinutes", nullptr, false, 5},
        {"offlineMinutes", "0.09", false, 5},
        {"offlineMinutes", "0.1", true, 0.1},
        {"offlineMinutes", "1440", true, 1440},
        {"offlineMinutes", "1440.5", false, 5},
        {"offlineMinutes", "[3]", false, 5},
        {"overheatChipCelsius", nullptr, false, 90},
        {"overheatChipCelsius", "39.9", false, 90},
        {"overheatChipCelsius", "40", true, 40},
        {"overheatChipCelsius", "150", true, 150},
        {"overheatChipCelsius", "151", false, 90},
        {"overheatChipCelsius", "\"95\"", false, 90},
        {"overheatBoardCelsius", nullptr, false, 80},
        {"overheatBoardCelsius", "39", false, 80},
        {"overheatBoardCelsius", "40", true, 40},
        {"overheatBoardCelsius", "150", true, 150},
        {"overheatBoardCelsius", "150.1", false, 80},
        {"overheatBoardCelsius", "{}", false, 80},
        {"hashrateLowPercent", nullptr, false, 80},
        {"hashrateLowPercent", "0", false, 80},
        {"hashrateLowPercent", "1", true, 1},
        {"hashrateLowPercent", "66.6", true, 66.6},
        {"hashrateLowPercent", "100", true, 100},
        {"hashrateLowPercent", "101", false, 80},
        {"hashrateLowPercent", "false", false, 80},
        {"desktopSetupVersion", nullptr, false, 0},
        {"desktopSetupVersion", "0", true, 0},
        {"desktopSetupVersion", "1", true, 1},
        {"desktopSetupVersion", "3", true, 3},
        {"desktopSetupVersion", "1.5", false, 0},
        {"desktopSetupVersion", "-1", false, 0},
        {"desktopSetupVersion", "\"1\"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.stored ? c.stored : "missing"));
        const json::Value settings = settingsWith(c.name, c.stored);
        EXPECT_EQ(readNumber(&settings, row(c.name)), c.readsAs);
        const json::Value* stored = json::find(settings.object(), c.name);
        // The table is asked only when the file really holds a number. In rows with a missing
        // member or another kind, `accepted` is not compared with anything.
        if (const double* n = stored != nullptr ? std::get_if<double>(&stored->data) : nullptr) {
            EXPECT_EQ(acceptsNumber(row(c.name), *n), c.accepted);
        }
    }
}

TEST(StateSettings, BooleansOfOtherKindsReadAsTheDefaultOrAsNeverChosen) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: missing
        std::optional<bool> readsAs;
    };
    // Nothing is converted to a boolean: the quoted "false" leaves notifications at its default,
    // true, and 1 does not switch startupConfigured on. startWithSystem has no default, so
    // whatever is not a JSON boolean reads as nullopt, which keeps "never chosen" apart from a
    // stored false.
    const Case cases[] = {
        {"notifications", nullptr, true},
        {"notifications", "false", false},
        {"notifications", "true", true},
        {"notifications", "0", true},
        {"notifications", "\"false\"", true},
        {"startupConfigured", nullptr, false},
        {"startupConfigured", "true", true},
        {"startupConfigured", "1", false},
        {"startWithSystem", nullptr, std::nullopt},
        {"startWithSystem", "false", false},
        {"startWithSystem", "true", true},
        {"startWithSystem", "\"true\"", std::nullopt},
        {"startWithSystem", "1", std::nullopt},
        {"startWithSystem", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.stored ? c.stored : "missing"));
        const json::Value settings = settingsWith(c.name, c.stored);
        EXPECT_EQ(readBoolean(&settings, row(c.name)), c.readsAs);
        // A boolean setting accepts no number at all, not even 1.
        EXPECT_FALSE(acceptsNumber(row(c.name), 1));
    }
}

TEST(StateSettings, ASettingsMemberThatIsNoObjectHoldsOnlyDefaults) {
    // Each text is valid JSON of another kind, so the readers must check that the member is an
    // object before they look for names in it.
    for (const char* text : {R"("fast")", "null", "[1]", "7"}) {
        SCOPED_TRACE(text);
        const json::Value settings = *json::parse(text);
        EXPECT_EQ(readNumber(&settings, setting("pollSeconds")), 10);
        EXPECT_EQ(readBoolean(&settings, setting("notifications")), true);
        EXPECT_EQ(readStartupRecord(&settings), StartupRecord{});
    }
    // A null pointer stands for a file with no "settings" member and gives the same defaults as a
    // member of the wrong kind.
    EXPECT_EQ(readNumber(nullptr, setting("hashrateLowPercent")), 80);
    EXPECT_EQ(readStartupRecord(nullptr), StartupRecord{});
}

TEST(StateSettings, TheSettingsObjectIsMadeWhenMissingAndKeptWithItsMembers) {
    struct Case {
        const char* top;
        const char* afterwards;  // the normal form, once the installer's record is written
    };
    // The three rows start with no member, with one that is not an object and is replaced, and
    // with one that is kept. In the last, pollSeconds stays 0.5 although it is below the range,
    // because writing the record leaves other members alone, while the stored version 3 becomes 1.
    // Members are written in sorted order, so the whole text can be compared.
    const Case cases[] = {
        {"{}",
         "{\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": false,\n"
         "    \"startupConfigured\": true\n  }\n}"},
        {R"({"settings": "on", "devices": []})",
         "{\n  \"devices\": [],\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": false,\n"
         "    \"startupConfigured\": true\n  }\n}"},
        {R"({"settings": {"pollSeconds": 0.5, "startWithSystem": true, "desktopSetupVersion": 3}})",
         "{\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"pollSeconds\": 0.5,\n"
         "    \"startWithSystem\": false,\n    \"startupConfigured\": true\n  }\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        json::Value top = *json::parse(c.top);
        // The false passed here ends up as startWithSystem. startupConfigured becomes true and
        // desktopSetupVersion 1 whatever was there before.
        writeStartupRecord(settingsObject(top.object()), false);
        EXPECT_EQ(*json::format(top), c.afterwards);
        // Reading the record back through findSettings shows that the writer and the reader agree
        // on the member names.
        EXPECT_EQ(readStartupRecord(findSettings(top.object())), (StartupRecord{false, true, 1}));
    }
}

class StatePath : public testing::IsolatedHomeTest {};

TEST_F(StatePath, FollowsTheConfigurationFolderLookup) {
    struct Case {
        const char* name;
        std::optional<std::string> xdgConfigHome;  // nullopt: unset
        std::string expected;                      // relative to the test's root folder
    };
    // Only an absolute XDG_CONFIG_HOME counts; a relative or an empty one is passed over for
    // .config below HOME, just like an unset one. The absolute value ends in a slash, which must
    // not change the resulting path.
    const Case cases[] = {
        {"default", std::nullopt, "home/.config/Corvane/state.json"},
        {"absolute XDG_CONFIG_HOME", root() / "cfg/", "cfg/Corvane/state.json"},
        {"relative XDG_CONFIG_HOME", std::string("cfg"), "home/.config/Corvane/state.json"},
        {"empty XDG_CONFIG_HOME", std::string(""), "home/.config/Corvane/state.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set or unset on every pass, so no row sees the value left by the one
        // before it.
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

TEST_F(StatePath, FailsWithoutHomeOrConfigurationFolder) {
    // With XDG_CONFIG_HOME also unset there is nothing left to build the path from, and statePath
    // must return an error instead of a relative path.
    env().unset("HOME");
    env().unset("XDG_CONFIG_HOME");
    const auto path = statePath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "$HOME is not defined");
}

}  // namespace
}  // namespace corvane::state
