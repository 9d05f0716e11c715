// saveStartupPreference against whole files: what an existing state.json
// becomes, what makes it invalid, and the move of the former product's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/state_file.h"
#include "common/state/state_json.h"
#include "agent_state.h"
#include "test_env.h"

namespace corvane {
namespace {

using testing::exists;
using testing::readFile;

// Exactly 112 bytes, no final line feed.
constexpr std::string_view kFresh = R"({
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true
  }
})";

// `depth` nested arrays inside {"d": ...}, innermost empty.
std::string nestedArrays(int depth) {
    // For example, depth 3 gives {"d": [[[]]]}. The object counts as a level of its own, so the
    // text is depth + 1 levels deep. The depth must be at least 1, as 0 would leave the member
    // without a value.
    std::string s = "{\"d\": ";
    for (int i = 0; i < depth; ++i) s += "[";
    for (int i = 0; i < depth; ++i) s += "]";
    return s + "}";
}

// The same in the normal form, with the settings member added.
std::string nestedArraysNormal(int depth) {
    std::string s = "{\n  \"d\": ";
    // Each array but the innermost puts its content on a new line, indented by two spaces per
    // level. With depth 2 the loop runs once and adds "[" and four spaces, then comes "[]", and
    // the closing loop adds a line feed, two spaces and "]". With depth 1 neither loop runs and
    // "[]" stays on the line of its key.
    for (int level = 2; level < depth + 1; ++level) s.append("[\n").append(2 * level, ' ');
    s += "[]";
    for (int level = depth; level >= 2; --level) s.append("\n").append(2 * (level - 1), ' ').append("]");
    // The settings can simply follow because members are sorted and "d" comes before "settings".
    return s +
           ",\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": true,\n"
           "    \"startupConfigured\": true\n  }\n}";
}

class StateFileTest : public testing::IsolatedHomeTest {
protected:
    // This umask takes no bits from 0755, 0750, 0700 or 0600, the modes checked after folders and
    // files are created. A stricter one inherited from the shell, such as 077, would cut 0755 down
    // to 0700.
    StateFileTest() { ::umask(022); }
    std::string config() const { return home() + "/.config"; }
    std::string appDir() const { return testing::corvaneConfigDir(home()); }
    std::string legacyDir() const { return config() + "/Lumoret"; }
    std::string statePath() const { return testing::stateFilePath(home()); }
    void writeState(std::string_view content) { testing::writeStateFile(home(), content); }
};

TEST_F(StateFileTest, FreshInstallation) {
    ASSERT_FALSE(installer::saveStartupPreference(true).failed());
    EXPECT_EQ(readFile(statePath()), kFresh);
    // Guards the constant itself, so that an accidental edit of its white space is noticed here
    // and not only as a mismatch in many tests.
    EXPECT_EQ(kFresh.size(), 112u);
    EXPECT_EQ(testing::fileMode(appDir()), 0700u);
    EXPECT_EQ(testing::fileMode(statePath()), 0600u);
    // The name with .new must not stay behind after a successful save.
    EXPECT_FALSE(exists(statePath() + ".new"));
}

TEST_F(StateFileTest, ExistingFilesComeBackInTheNormalForm) {
    struct Case {
        const char* label;
        std::string input;
        std::string expected;
    };
    // Numbers pass through a double and come back in their shortest form. 9007199254740993 is 2^53
    // + 1, which a double cannot hold, so it returns as 9007199254740992. 1e20 is written out in
    // full while 1e21 becomes 1e+21; 1e-6 is written as 0.000001 while 0.0000001 becomes 1e-7. A
    // value too small for a double, such as 1e-400, turns into 0, but the sign of -0 is kept. The
    // last case has kMaxDepth - 1 arrays, which with the outer object makes exactly the permitted
    // depth.
    const std::vector<Case> cases = {
        {"members sorted at every level",
         R"({"zeta": 1, "alpha": true, "settings": {"beta": "b"}})",
         R"({
  "alpha": true,
  "settings": {
    "beta": "b",
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true
  },
  "zeta": 1
})"},
        {"settings as string", R"({"settings": "on"})", std::string(kFresh)},
        {"settings as array", R"({"settings": [1, {"a": 2}]})", std::string(kFresh)},
        {"settings as null", R"({"settings": null})", std::string(kFresh)},
        {"settings as number", R"({"settings": 3})", std::string(kFresh)},
        {"startWithSystem false becomes true, other settings stay",
         R"({"settings": {"theme": "dark", "startWithSystem": false, "startupConfigured": false,
             "desktopSetupVersion": 7}})",
         R"({
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true,
    "theme": "dark"
  }
})"},
        {"empty object", "{}", std::string(kFresh)},
        {"null document counts as empty", "null", std::string(kFresh)},
        {"white space around the value", " \t\r\n{}\n\n ", std::string(kFresh)},
        {"numbers",
         R"({"a": 1.0, "b": 0.0000001, "c": 1e21, "d": 9007199254740993, "e": -0, "f": -0.0,
             "g": 0.1, "h": 1e-6, "i": 1e20, "j": 123456789012345678901234567890, "k": -1.5e-300,
             "l": 5e-324, "m": 1e-400, "n": 12.5E+1, "o": -42, "p": 18446744073709551616,
             "q": 0.00000123, "r": 1152921504606846976, "s": -123456789012345678901,
             "t": 9007199254740994})",
         R"({
  "a": 1,
  "b": 1e-7,
  "c": 1e+21,
  "d": 9007199254740992,
  "e": -0,
  "f": -0,
  "g": 0.1,
  "h": 0.000001,
  "i": 100000000000000000000,
  "j": 1.2345678901234568e+29,
  "k": -1.5e-300,
  "l": 5e-324,
  "m": 0,
  "n": 125,
  "o": -42,
  "p": 18446744073709552000,
  "q": 0.00000123,
  "r": 1152921504606847000,
  "s": -123456789012345680000,
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true
  },
  "t": 9007199254740994
})"},
        {"containers, empty and nested",
         R"({"list": [1, [], {}, [true, false, null], {"y": {}, "x": [[]]}], "empty": {}})",
         R"({
  "empty": {},
  "list": [
    1,
    [],
    {},
    [
      true,
      false,
      null
    ],
    {
      "x": [
        []
      ],
      "y": {}
    }
  ],
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true
  }
})"},
        {"string escapes",
         R"({"s": "<a href=\"x\">&amp;</a>\u2028\u2029\b\f\n\r\t\u0001\u001F\u007f\/é😀\\\u00e9"})",
         "{\n  \"s\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\u2028\\u2029"
         "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é😀\\\\é\",\n"
         "  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": true,\n"
         "    \"startupConfigured\": true\n  }\n}"},
        {"raw U+2028 in a string is escaped too", "{\"s\": \"a\xe2\x80\xa8\"}",
         "{\n  \"s\": \"a\\u2028\",\n  \"settings\": {\n    \"desktopSetupVersion\": 1,\n"
         "    \"startWithSystem\": true,\n    \"startupConfigured\": true\n  }\n}"},
        {"invalid UTF-8 bytes become U+FFFD one by one",
         "{\"k\xff\": \"a\xc3(b\xed\xa0\x80|\xc0\xaf|\xe2\x82\"}",
         "{\n  \"k\xef\xbf\xbd\": \"a\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
         "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\",\n"
         "  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": true,\n"
         "    \"startupConfigured\": true\n  }\n}"},
        {"escaped surrogates without partner become U+FFFD",
         R"({"a": "x\ud800y", "b": "\uDC00", "c": "\ud83d\ude00", "d": "\ud800\ud800\udc00", "e": "\ud800"})",
         "{\n  \"a\": \"x\xef\xbf\xbdy\",\n  \"b\": \"\xef\xbf\xbd\",\n  \"c\": \"\xf0\x9f\x98\x80\",\n"
         "  \"d\": \"\xef\xbf\xbd\xf0\x90\x80\x80\",\n  \"e\": \"\xef\xbf\xbd\",\n"
         "  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": true,\n"
         "    \"startupConfigured\": true\n  }\n}"},
        {"duplicate keys keep the last value",
         R"({"a": 1, "b": 2, "a": {"z": 3}, "settings": {"x": 1, "x": 2}, "settings": {"y": 1}})",
         R"({
  "a": {
    "z": 3
  },
  "b": 2,
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true,
    "y": 1
  }
})"},
        {"keys in byte order, not by locale",
         "{\"b\": 1, \"B\": 2, \"\xc3\xa9\": 3, \"a\": 4, \"_\": 5, \"aa\": 6, \"\": 7, \"settingsX\": 8}",
         "{\n  \"\": 7,\n  \"B\": 2,\n  \"_\": 5,\n  \"a\": 4,\n  \"aa\": 6,\n  \"b\": 1,\n"
         "  \"settings\": {\n    \"desktopSetupVersion\": 1,\n    \"startWithSystem\": true,\n"
         "    \"startupConfigured\": true\n  },\n  \"settingsX\": 8,\n  \"\xc3\xa9\": 3\n}"},
        {"nesting at the limit", nestedArrays(state::json::kMaxDepth - 1),
         nestedArraysNormal(state::json::kMaxDepth - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeState(c.input);
        ASSERT_FALSE(installer::saveStartupPreference(true).failed());
        const std::string written = readFile(statePath());
        EXPECT_EQ(written, c.expected);
        // The file holds this mode after every save, also when it existed before.
        EXPECT_EQ(testing::fileMode(statePath()), 0600u);

        // The normal form is a fixed point of reading and writing.
        ASSERT_FALSE(installer::saveStartupPreference(true).failed());
        EXPECT_EQ(readFile(statePath()), written);
        // Parsing and formatting directly leaves out the step that sets the settings, so this
        // checks the reader and the writer on their own.
        const auto parsed = state::json::parse(written);
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        const auto again = state::json::format(*parsed);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, written);
    }
}

// A file that exists but cannot be understood is never treated as a fresh installation, since
// overwriting it would lose the user's data. This includes an empty file, although a missing one,
// {} and null are all accepted.
TEST_F(StateFileTest, InvalidFilesFailAndStayAsTheyWere) {
    struct Case {
        const char* label;
        std::string content;
    };
    // A number too large for a double is refused, while one too small is rounded to 0 in the test
    // above. The cases with 100000 and 200000 brackets need a depth limit that acts while reading:
    // a parser that calls itself for each bracket could run out of stack before it reached the
    // end.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"white space only", " \n"},
        {"array", "[{\"settings\": {}}]"},
        {"number", "42"},
        {"string", "\"{}\""},
        {"boolean", "true"},
        {"text after the object", "{\"a\": 1} trailing"},
        {"two objects", "{}{}"},
        {"truncated", "{\"a\": [1, 2"},
        {"single quotes", "{'a': 1}"},
        {"trailing comma", "{\"a\": 1,}"},
        {"raw control character in a string", "{\"a\": \"x\x01y\"}"},
        {"byte order mark", "\xef\xbb\xbf{}"},
        {"invalid byte outside strings", "{\"a\": 1\xff}"},
        {"number too large for a double", "{\"a\": 1e400}"},
        {"negative number too large", "{\"a\": [-1.5e309]}"},
        {"nested one level too deep", nestedArrays(state::json::kMaxDepth)},
        {"nested far too deep, unclosed", "{\"a\": " + std::string(200000, '[')},
        {"nested far too deep, closed", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeState(c.content);
        ::chmod(statePath().c_str(), 0640);
        const Error err = installer::saveStartupPreference(true);
        ASSERT_TRUE(err.failed());
        EXPECT_TRUE(err.text().starts_with("state.json existente e invalido: ")) << err.text();
        ASSERT_NE(err.cause(), nullptr);
        // The message is the fixed prefix plus the text of the cause, and the cause must say
        // something, so the user learns what is wrong with the file.
        EXPECT_EQ(err.text(), "state.json existente e invalido: " + err.cause()->text());
        EXPECT_FALSE(err.cause()->text().empty());
        EXPECT_EQ(readFile(statePath()), c.content);
        EXPECT_EQ(testing::fileMode(statePath()), 0640u);
        EXPECT_FALSE(exists(statePath() + ".new"));
    }
}

TEST_F(StateFileTest, DepthComplaintNamesTheLimit) {
    // The limit of 512 counts the outer object too: 512 arrays inside it make 513 levels. One
    // array fewer is accepted, as the nesting case above shows.
    writeState(nestedArrays(state::json::kMaxDepth));
    const Error err = installer::saveStartupPreference(true);
    EXPECT_EQ(err.text(), "state.json existente e invalido: nesting deeper than 512 levels");
}

TEST_F(StateFileTest, UnreadableStatePathIsReturnedUnwrapped) {
    // Creating a folder below it turns state.json itself into a folder, so reading it fails. The
    // prefix about an invalid file is kept for content that was read and could not be understood,
    // so this error comes back as it is.
    testing::makeDirs(statePath() + "/inside");
    const Error err = installer::saveStartupPreference(true);
    ASSERT_TRUE(err.failed());
    EXPECT_FALSE(err.text().starts_with("state.json")) << err.text();
    EXPECT_TRUE(err.is(std::errc::is_a_directory)) << err.text();
    EXPECT_TRUE(exists(statePath() + "/inside"));
}

// A folder created by the save gets 0700. One that already exists keeps the mode it has, even a
// more open one, and so does not count as something to correct.
TEST_F(StateFileTest, ExistingFolderKeepsItsPermission) {
    testing::makeDirs(appDir(), 0755);
    ASSERT_FALSE(installer::saveStartupPreference(true).failed());
    EXPECT_EQ(testing::fileMode(appDir()), 0755u);
    EXPECT_EQ(readFile(statePath()), kFresh);
}

TEST_F(StateFileTest, WhereTheFolderIs) {
    struct Case {
        const char* label;
        std::optional<std::string> xdg;  // XDG_CONFIG_HOME, unset when empty optional
        std::string stateFile;           // relative to the test's root
    };
    // Only an absolute value is followed. A relative or blank one counts as unset and leads to
    // .config in the home folder, so three of the four cases expect the same file.
    const std::vector<Case> cases = {
        {"no XDG_CONFIG_HOME", std::nullopt, "home/.config/Corvane/state.json"},
        {"absolute XDG_CONFIG_HOME", root() / "xdg", "xdg/Corvane/state.json"},
        {"relative XDG_CONFIG_HOME", "relative/config", "home/.config/Corvane/state.json"},
        {"blank XDG_CONFIG_HOME", "  ", "home/.config/Corvane/state.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both possible places are cleared, because the file of an earlier round has the same
        // content and would satisfy the check for a later one.
        std::filesystem::remove_all(root() / "xdg");
        std::filesystem::remove_all(config());
        if (c.xdg) {
            env().set("XDG_CONFIG_HOME", *c.xdg);
        } else {
            env().unset("XDG_CONFIG_HOME");
        }
        ASSERT_FALSE(installer::saveStartupPreference(true).failed());
        EXPECT_EQ(readFile(root() / c.stateFile), kFresh);
    }
    EXPECT_FALSE(exists(root() / "relative"));
}

TEST_F(StateFileTest, NoHomeFolder) {
    // Neither value is an absolute path, so both lead to the home folder, which is missing here.
    // The relative one must not be used as a last resort.
    for (const char* xdg : {"", "relative/config"}) {
        SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + xdg);
        env().set("XDG_CONFIG_HOME", xdg);
        env().unset("HOME");
        EXPECT_EQ(installer::saveStartupPreference(true).text(), "$HOME is not defined");
    }
}

TEST_F(StateFileTest, LegacyFolderOnlyIsMovedAndItsStateRewritten) {
    // The mode 0750 differs from the 0700 of a newly created folder. Finding it on the current
    // folder afterwards shows that the old folder was moved as a whole and not copied into a new
    // one.
    testing::makeDirs(legacyDir(), 0750);
    testing::writeFile(legacyDir() + "/state.json", R"({"devices": ["a"]})", 0600);
    testing::writeFile(legacyDir() + "/history.db", "data");
    ASSERT_FALSE(installer::saveStartupPreference(true).failed());
    EXPECT_FALSE(exists(legacyDir()));
    EXPECT_EQ(readFile(appDir() + "/history.db"), "data");
    EXPECT_EQ(testing::fileMode(appDir()), 0750u);
    // The move comes before the reading of the state, so the old devices are kept and the settings
    // are added to them.
    EXPECT_EQ(readFile(statePath()), R"({
  "devices": [
    "a"
  ],
  "settings": {
    "desktopSetupVersion": 1,
    "startWithSystem": true,
    "startupConfigured": true
  }
})");
}

TEST_F(StateFileTest, LegacyFolderStaysWhenTheCurrentOneExists) {
    testing::makeDirs(legacyDir());
    testing::writeFile(legacyDir() + "/state.json", R"({"legacy": true})");
    // The current folder is empty, without a state file. Its mere existence decides: nothing is
    // moved or merged, and the save starts from an empty state as in a fresh installation.
    testing::makeDirs(appDir(), 0700);
    ASSERT_FALSE(installer::saveStartupPreference(true).failed());
    EXPECT_EQ(readFile(legacyDir() + "/state.json"), R"({"legacy": true})");
    EXPECT_EQ(readFile(statePath()), kFresh);
}

// Only a folder is migrated. A plain file with the old name is no reason to fail either: the
// current folder is created as if nothing had been there.
TEST_F(StateFileTest, LegacyPlainFileIsLeftAlone) {
    testing::makeDirs(config());
    testing::writeFile(legacyDir(), "not a folder");
    ASSERT_FALSE(installer::saveStartupPreference(true).failed());
    EXPECT_EQ(readFile(legacyDir()), "not a folder");
    EXPECT_EQ(testing::fileMode(appDir()), 0700u);
    EXPECT_EQ(readFile(statePath()), kFresh);
}

TEST_F(StateFileTest, FailedMigrationIsReported) {
    // A dangling link counts as no current folder, but a folder cannot be
    // renamed over it.
    testing::makeDirs(legacyDir());
    testing::writeFile(legacyDir() + "/state.json", "{}");
    // The target of the link does not exist, so a check that follows links finds no current folder
    // and the move is tried. The rename then meets the link itself, which is not a folder, and
    // fails.
    ASSERT_EQ(::symlink("nowhere", appDir().c_str()), 0);
    const Error err = installer::saveStartupPreference(true);
    EXPECT_TRUE(err.text().starts_with("falha ao migrar dados do Lumoret para Corvane: ")) << err.text();
    ASSERT_NE(err.cause(), nullptr);
    // After a failed move the old data must still be complete in its old place, so that a later
    // attempt can find it.
    EXPECT_EQ(readFile(legacyDir() + "/state.json"), "{}");
}

}  // namespace
}  // namespace corvane
