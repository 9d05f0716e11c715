// The device list in state.json: what is read, what a change writes, and
// what is never lost (the installer's members, entries the agent cannot
// read, an invalid file). Addresses here are only parsed, never contacted.
#include "monitor/fleet/device_list.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/state/state_file.h"
#include "monitor/fleet/device_limits.h"
#include "agent_state.h"
#include "monitor/fleet/fleet.h"
#include "monitor/fleet/fleet_control.h"
#include "monitor/rules/settings.h"
#include "test_env.h"

namespace corvane::monitor::fleet {
namespace {

namespace json = state::json;
using testing::readFile;

// Keeps the order of the list, so a comparison with expected ids checks the order as well.
std::vector<std::string> ids(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id());
    return out;
}

// The entries as our writer writes them, to compare meaning, not bytes.
std::vector<std::string> normal(const std::vector<json::Value>& entries) {
    // The normal form sorts an object's members by name and writes 1.0 as 1, so expected texts
    // must be spelled that way. Each value must be one that can be formatted, as the result is
    // dereferenced.
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(*json::format(entry));
    return out;
}

// Text that does not parse marks the test as failed and gives an empty content, so that the caller
// can go on without touching a missing state.
DeviceListContent readText(std::string_view text) {
    auto state = state::parseContent(text);
    EXPECT_TRUE(state) << state.error().text();
    return state ? readDeviceList(state->object()) : DeviceListContent{};
}

TEST(DeviceListRead, TakesReadableEntriesAndKeepsTheOthersApart) {
    struct Case {
        const char* label;
        const char* state;
        std::vector<std::string> devices;
        std::vector<std::string> unreadable;  // in the normal form
    };
    // A rejected entry is expected back whole, with the members that made it unreadable. In the
    // duplicate case the first entry has no port and takes 4028, so the second, which spells 4028
    // out, has the same id. When "devices" is not an array, its whole value counts as one
    // unreadable entry.
    const std::vector<Case> cases = {
        {"no devices member", R"({"settings":{}})", {}, {}},
        {"null", R"({"devices":null})", {}, {}},
        {"empty", R"({"devices":[]})", {}, {}},
        {"full entry", R"({"devices":[{"host":"127.0.5.1","port":4029,"name":"S19","group":"rack"}]})",
         {"127.0.5.1:4029"}, {}},
        {"port and texts may be absent or null",
         R"({"devices":[{"host":"127.0.5.1"},{"host":"::1","port":null,"name":null,"group":null}]})",
         {"127.0.5.1:4028", "[::1]:4028"}, {}},
        {"other members are allowed", R"({"devices":[{"host":"miner.local","port":4028,"extra":[1]}]})",
         {"miner.local:4028"}, {}},
        {"former shape", R"({"devices":[{"ip":"127.0.5.1","name":"S19"}]})", {},
         {"{\n  \"ip\": \"127.0.5.1\",\n  \"name\": \"S19\"\n}"}},
        {"bare text", R"({"devices":["127.0.5.1"]})", {}, {"\"127.0.5.1\""}},
        {"port out of range", R"({"devices":[{"host":"127.0.5.1","port":70000}]})", {},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"port\": 70000\n}"}},
        {"port zero", R"({"devices":[{"host":"127.0.5.1","port":0}]})", {},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"port\": 0\n}"}},
        {"port with fraction", R"({"devices":[{"host":"127.0.5.1","port":4028.5}]})", {},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"port\": 4028.5\n}"}},
        {"port as text", R"({"devices":[{"host":"127.0.5.1","port":"4028"}]})", {},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"port\": \"4028\"\n}"}},
        {"host not an address", R"({"devices":[{"host":"192.168.0.300"}]})", {},
         {"{\n  \"host\": \"192.168.0.300\"\n}"}},
        {"name not text", R"({"devices":[{"host":"127.0.5.1","name":5}]})", {},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"name\": 5\n}"}},
        {"the same device twice: the second is unreadable",
         R"({"devices":[{"host":"127.0.5.1"},{"host":"127.0.5.1","port":4028,"name":"b"}]})", {"127.0.5.1:4028"},
         {"{\n  \"host\": \"127.0.5.1\",\n  \"name\": \"b\",\n  \"port\": 4028\n}"}},
        {"devices not an array", R"({"devices":{"host":"127.0.5.1"}})", {}, {"{\n  \"host\": \"127.0.5.1\"\n}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto content = readText(c.state);
        EXPECT_EQ(ids(content.devices), c.devices);
        EXPECT_EQ(normal(content.unreadable), c.unreadable);
    }
}

TEST(DeviceListRead, PollSecondsMayHaveFractionsWithinLimits) {
    struct Case {
        const char* settings;
        long long milliseconds;
    };
    // Positive numbers are brought into the range of 1000 to 3600000 ms: 0.1 s would be 100 ms and
    // becomes 1000, 100000 s becomes one hour. Zero, negative numbers and values that are not
    // numbers are not clamped but give the default of 10000, and so does a "settings" that is not
    // an object.
    const Case cases[] = {
        {"{}", 10000},
        {R"({"pollSeconds":1})", 1000},
        {R"({"pollSeconds":2.5})", 2500},
        {R"({"pollSeconds":0.1})", 1000},
        {R"({"pollSeconds":0.5})", 1000},  // what the list once allowed
        {R"({"pollSeconds":0.0005})", 1000},
        {R"({"pollSeconds":100000})", 3600000},
        {R"({"pollSeconds":0})", 10000},
        {R"({"pollSeconds":-3})", 10000},
        {R"({"pollSeconds":"5"})", 10000},
        {R"("fast")", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(readText(std::string(R"({"settings":)") + c.settings + "}").pollInterval.count(),
                  c.milliseconds);
    }
}

// The host must parse, as the result is dereferenced. With the default port the device's id ends
// in ":4028", which the tests below use when they edit or remove it.
Device device(const char* host, std::uint16_t port = kMinerPort, const char* name = "", const char* group = "") {
    return Device{Endpoint{*parseHost(host), port}, name, group};
}

class DeviceListFile : public testing::IsolatedHomeTest {
protected:
    std::string dir() const { return testing::corvaneConfigDir(home()); }
    std::string path() const { return testing::stateFilePath(home()); }
    void writeState(std::string_view content) { testing::writeStateFile(home(), content); }
    // The folder has to exist, since the iterator throws otherwise. The order of the paths is
    // whatever the file system gives, so callers expecting one copy check the size first.
    std::vector<std::string> invalidCopies() const {
        std::vector<std::string> copies;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const std::string name = entry.path().filename();
            if (name.starts_with("state.json.invalid-")) copies.push_back(entry.path());
        }
        return copies;
    }
    // The path is fixed when the fixture is built. A test that changes the environment afterwards
    // needs a DeviceList of its own to see the effect.
    DeviceList list{state::statePath()};
};

// What the installer writes, with entries of another shape beside ours.
constexpr std::string_view kMixed = R"({
  "devices": [
    {"ip": "127.0.5.20", "hashrate": 110.5, "tags": ["rack-2", "<quente>"]},
    {"host": "127.0.5.1", "port": 4028, "name": "S19", "group": "rack", "note": "café"},
    "127.0.5.21"
  ],
  "settings": {"desktopSetupVersion": 1, "startWithSystem": true, "startupConfigured": true, "pollSeconds": 1},
  "zeta": [1.0, 2.5, 1e-7]
})";

TEST_F(DeviceListFile, ChangesKeepEveryOtherMemberAndEntry) {
    writeState(kMixed);
    list.load();
    const auto before = list.view();
    ASSERT_FALSE(before.stateError);
    EXPECT_EQ(ids(before.content.devices), std::vector<std::string>{"127.0.5.1:4028"});
    // Kept in normal form to be compared after the changes: the entry with "ip" and the bare text.
    const auto unreadable = normal(before.content.unreadable);
    ASSERT_EQ(unreadable.size(), 2u);

    ASSERT_TRUE(list.add(device("127.0.5.2", 4029, "M30", "rack")));
    // std::nullopt leaves a text as it is, so the name changes here and the group stays "rack", as
    // checked below.
    ASSERT_TRUE(list.edit("127.0.5.1:4028", std::string("S19 Pro"), std::nullopt));
    // remove() returns an Error, where false means success; add() and edit() return a result,
    // where true does. Hence the ASSERT_FALSE between the ASSERT_TRUEs.
    ASSERT_FALSE(list.remove("127.0.5.2:4029"));
    ASSERT_TRUE(list.add(device("::1", 4028, "v6")));

    const auto after = list.view();
    EXPECT_EQ(ids(after.content.devices), (std::vector<std::string>{"127.0.5.1:4028", "[::1]:4028"}));
    EXPECT_EQ(after.content.devices[0].name, "S19 Pro");
    EXPECT_EQ(after.content.devices[0].group, "rack");
    EXPECT_EQ(normal(after.content.unreadable), unreadable);

    // The file in the shared normal form: the installer's members and ours as
    // they were, the edited entry with its own extra member.
    auto saved = state::read(path());
    ASSERT_TRUE(saved) << saved.error().text();
    // Comparing the bytes with the normal form of what they parse to shows that the whole file was
    // written in that form, not just the changed entry.
    EXPECT_EQ(readFile(path()), *json::format(*saved));
    EXPECT_EQ(testing::fileMode(path()), 0600u);
    // The members are compared in normal form, because the save rewrites spacing and numbers:
    // kMixed has 1.0 where the saved file has 1.
    auto original = *state::parseContent(kMixed);
    for (const char* member : {"settings", "zeta"}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(*json::format(*json::find(saved->object(), member)),
                  *json::format(*json::find(original.object(), member)));
    }
    // The three entries of kMixed keep their positions, readable or not, and the new device is
    // appended. The edited entry is therefore still at index 1 and "::1" is at index 3.
    const auto& entries = std::get<json::Value::Array>(json::find(saved->object(), "devices")->data);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(*json::format(entries[1]),
              "{\n  \"group\": \"rack\",\n  \"host\": \"127.0.5.1\",\n  \"name\": \"S19 Pro\",\n"
              "  \"note\": \"café\",\n  \"port\": 4028\n}");
    // A new entry gets all four members, even a group that is empty.
    EXPECT_EQ(*json::format(entries[3]),
              "{\n  \"group\": \"\",\n  \"host\": \"::1\",\n  \"name\": \"v6\",\n  \"port\": 4028\n}");
    EXPECT_FALSE(testing::exists(path() + ".new"));
}

TEST_F(DeviceListFile, RefusesDuplicatesAndUnknownIdsWithoutWriting) {
    writeState(R"({"devices":[{"host":"127.0.5.1"}]})");
    list.load();
    struct Case {
        const char* label;
        std::function<Error()> change;
        ListError expected;
    };
    const Case cases[] = {
        {"same address", [&] { return list.add(device("127.0.5.1")).error(); }, ListError::alreadyListed},
        {"another spelling", [&] { return list.add(device("::ffff:127.0.5.1")).error(); },
         ListError::alreadyListed},
        {"edit unknown", [&] { return list.edit("127.0.5.2:4028", "x", std::nullopt).error(); },
         ListError::notListed},
        {"edit bad id", [&] { return list.edit("nada", "x", std::nullopt).error(); }, ListError::notListed},
        {"remove other port", [&] { return list.remove("127.0.5.1:4029"); }, ListError::notListed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Error err = c.change();
        EXPECT_TRUE(err.is(c.expected)) << err.text();
        // The file was written on one line, which is not the normal form, so even a save that
        // changed nothing in meaning would show up here.
        EXPECT_EQ(readFile(path()), R"({"devices":[{"host":"127.0.5.1"}]})");
    }
}

TEST_F(DeviceListFile, AnInvalidFileIsShownAndLeftUntilTheListChanges) {
    struct Case {
        const char* label;
        std::string content;
        const char* why;
    };
    // The third case would be a valid, empty object without its first three bytes; the byte order
    // mark alone makes it invalid.
    const Case cases[] = {
        {"not JSON", R"({"devices":[{"host":"127.0.5.1"})", "state.json inválido: "},
        {"not an object", R"([{"host":"127.0.5.1"}])", "state.json inválido: "},
        {"byte order mark", "\xEF\xBB\xBF{}", "state.json inválido: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The same list goes through all cases. Removing the folder clears the copy kept by the
        // case before, which would otherwise be counted in invalidCopies(), and load() then takes
        // up the new content.
        std::filesystem::remove_all(dir());
        writeState(c.content);
        list.load();
        auto view = list.view();
        ASSERT_TRUE(view.stateError);
        // Just the start is compared, because the reason that follows it differs from case to
        // case.
        EXPECT_TRUE(view.stateError->starts_with(c.why)) << *view.stateError;
        EXPECT_TRUE(view.content.devices.empty());

        // Neither an edit nor a removal writes over it.
        EXPECT_TRUE(list.edit("127.0.5.1:4028", "x", std::nullopt).error().is(ListError::notListed));
        EXPECT_TRUE(list.remove("127.0.5.1:4028").is(ListError::notListed));
        EXPECT_EQ(readFile(path()), c.content);
        EXPECT_TRUE(invalidCopies().empty());

        // Adding one does, after keeping the invalid file's bytes.
        ASSERT_TRUE(list.add(device("127.0.5.3")));
        const auto copies = invalidCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), c.content);
        EXPECT_EQ(testing::fileMode(copies[0]), 0600u);
        view = list.view();
        // After the save the error is gone, but the view still names the copy, so the user can be
        // told where the old content went.
        EXPECT_FALSE(view.stateError);
        EXPECT_EQ(view.invalidCopy, copies[0]);
        EXPECT_EQ(ids(view.content.devices), std::vector<std::string>{"127.0.5.3:4028"});
        EXPECT_EQ(readFile(path()),
                  "{\n  \"devices\": [\n    {\n      \"group\": \"\",\n      \"host\": \"127.0.5.3\",\n"
                  "      \"name\": \"\",\n      \"port\": 4028\n    }\n  ]\n}");
    }
}

TEST_F(DeviceListFile, WhatIsNotARegularFileIsNeitherReadNorReplaced) {
    // The folder is made by hand here because writeState() would put a regular file at the path
    // where the FIFO has to be.
    testing::makeDirs(dir(), 0700);
    // A FIFO without a writer would block a read for ever.
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    list.load();
    ASSERT_TRUE(list.view().stateError);
    EXPECT_EQ(*list.view().stateError, "state.json não é um arquivo comum");
    // Unlike text that does not parse, which add() sets aside and replaces, something that is not
    // a regular file makes the add itself fail.
    const auto added = list.add(device("127.0.5.1"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "não foi possível salvar a lista: state.json não é um arquivo comum");
    struct stat st {};
    // A save renames a new file into place, which would have turned the FIFO into a regular file;
    // the type shows that none took place.
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DeviceListFile, MissingFileIsAnEmptyListAndTheFirstAddMakesIt) {
    list.load();
    // A missing file is an ordinary empty list, not an error, so the first add has nothing to set
    // aside.
    EXPECT_FALSE(list.view().stateError);
    EXPECT_TRUE(list.view().content.devices.empty());
    ASSERT_TRUE(list.add(device("127.0.5.1", 4028, "um", "g")));
    // The folder and the file come from the add, so these modes are the ones it chose: both open
    // to their owner and to nobody else.
    EXPECT_EQ(testing::fileMode(dir()), 0700u);
    EXPECT_EQ(testing::fileMode(path()), 0600u);
    EXPECT_EQ(ids(list.view().content.devices), std::vector<std::string>{"127.0.5.1:4028"});
}

TEST_F(DeviceListFile, NoticesChangesMadeByOtherPrograms) {
    writeState(R"({"devices":[{"host":"127.0.5.1"}]})");
    list.load();
    // load() has already taken note of the file as it is, so there is nothing new to report.
    EXPECT_FALSE(list.reloadIfChanged());
    // Another program (the installer, an editor) replaces the file.
    testing::writeFile(path() + ".tmp", R"({"devices":[{"host":"127.0.5.1"},{"host":"127.0.5.2"}]})", 0600);
    // The rename puts a different file at the path in one step, so the list never meets a
    // half-written one.
    ASSERT_EQ(::rename((path() + ".tmp").c_str(), path().c_str()), 0);
    EXPECT_TRUE(list.reloadIfChanged());
    EXPECT_EQ(ids(list.view().content.devices), (std::vector<std::string>{"127.0.5.1:4028", "127.0.5.2:4028"}));
    // The reload before this one took the change in, so the same change is not reported twice.
    EXPECT_FALSE(list.reloadIfChanged());
    // Its own writes are read back at once, not noticed a second time.
    ASSERT_TRUE(list.add(device("127.0.5.3")));
    EXPECT_FALSE(list.reloadIfChanged());
    ASSERT_EQ(::unlink(path().c_str()), 0);
    // A file that disappears is a change too and empties the list, including the device added just
    // above.
    EXPECT_TRUE(list.reloadIfChanged());
    EXPECT_TRUE(list.view().content.devices.empty());
}

TEST_F(DeviceListFile, RemovesEveryEntryOfTheDevice) {
    writeState(R"({"devices":[{"host":"127.0.5.1"},{"ip":"x"},{"host":"127.0.5.1","port":4028,"name":"again"}]})");
    list.load();
    ASSERT_EQ(list.view().content.unreadable.size(), 2u);
    // The duplicate has to go along with the first entry. Were it left in the file, it would be
    // the sole entry for that id at the next read, and the removed device would be back under the
    // name "again". The "ip" entry belongs to no known device and stays.
    ASSERT_FALSE(list.remove("127.0.5.1:4028"));
    EXPECT_TRUE(list.view().content.devices.empty());
    EXPECT_EQ(normal(list.view().content.unreadable), std::vector<std::string>{"{\n  \"ip\": \"x\"\n}"});
}

TEST_F(DeviceListFile, WithoutAHomeFolderTheListIsEmptyAndCannotBeSaved) {
    // Both variables are unset, so that neither can supply the configuration folder.
    env().unset("HOME");
    env().unset("XDG_CONFIG_HOME");
    // A second list is needed because the fixture's own took its path while the home folder was
    // still set.
    DeviceList homeless{state::statePath()};
    homeless.load();
    ASSERT_TRUE(homeless.view().stateError);
    EXPECT_EQ(*homeless.view().stateError, "pasta de configuração não encontrada: $HOME is not defined");
    const auto added = homeless.add(device("127.0.5.1"));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().text().starts_with("não foi possível salvar a lista: ")) << added.error().text();
}

// Counts events on "state.json" in a folder: by default the files renamed
// into place, one per save; with IN_OPEN, the opens (a save reads the file
// once, a reload once more).
class SavesWatched {
public:
    // The watch counts what happens after it is made, so it must be made after the test's own
    // writeState() and before the change to be counted; the folder has to exist by then. The
    // descriptor does not block, so saves() returns when no events are left.
    explicit SavesWatched(const std::string& dir, std::uint32_t mask = IN_MOVED_TO)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), mask);
    }
    ~SavesWatched() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Returns the total since the watch was made, not since the last call. A test that expects
    // nothing further asks for the same number again.
    int saves() {
        // Aligned because the bytes are read as inotify_event structures. One read can return
        // several events, one after the other.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event without a name has len 0 and says nothing about a file in the folder.
                // The name is padded with NULs within len, so it is read up to the first NUL. It
                // must match in full: "state.json.new", for example, is not counted.
                if (event->len > 0 && std::string_view(event->name) == "state.json") ++saves_;
                // Events vary in size: the fixed part is followed by len bytes of name, padding
                // included, and the next event starts right after them.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return saves_;
    }

private:
    int fd_;
    int saves_ = 0;
};

TEST_F(DeviceListFile, AddingManyAtOnceSavesOnceAndSkipsWhatIsListed) {
    writeState(R"({"devices":[{"host":"127.0.5.3","name":"já"}]})");
    list.load();
    std::vector<Device> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back(device(("127.0.6." + std::to_string(i % 250)).c_str(), static_cast<std::uint16_t>(4028 + i / 250)));
    }
    many.push_back(device("127.0.5.3"));  // listed already
    // Port 4028 by default, so this is the device made at i = 0.
    many.push_back(device("127.0.6.0"));  // twice in the batch
    // Made after writeState(), so the test's own write is not among the saves.
    SavesWatched watched(dir());
    const DeviceList::Added added = list.addAll(many);
    EXPECT_FALSE(added.error) << added.error.text();
    EXPECT_EQ(added.added, 500u);
    EXPECT_EQ(watched.saves(), 1);
    const auto listed = list.view().content.devices;
    // The one listed before plus the 500 new ones; the two repeats pushed last add nothing.
    ASSERT_EQ(listed.size(), 501u);
    // The batch held this device without a name. Being skipped, it must not blank the name already
    // stored.
    EXPECT_EQ(listed.front().name, "já");

    // Nothing new: no write at all.
    EXPECT_EQ(list.addAll(many).added, 0u);
    EXPECT_EQ(watched.saves(), 1);
}

TEST_F(DeviceListFile, AFullListTakesNoMoreDevices) {
    std::string state = R"({"devices":[)";
    for (std::size_t i = 0; i + 1 < kMaxDevices; ++i) {
        if (i > 0) state += ',';
        state += R"({"host":"127.1.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) + R"("})";
    }
    writeState(state + "]}");
    list.load();
    ASSERT_EQ(list.view().content.devices.size(), kMaxDevices - 1);
    // Room for one of three; the others are reported.
    const DeviceList::Added added = list.addAll({device("127.0.7.1"), device("127.0.7.2"), device("127.0.7.3")});
    // A batch that does not fit is taken in part: added and error are both set, so a caller has to
    // look at both and not take the error to mean that nothing was saved.
    EXPECT_EQ(added.added, 1u);
    EXPECT_TRUE(added.error.is(ListError::full)) << added.error.text();
    ASSERT_EQ(list.view().content.devices.size(), kMaxDevices);
    const auto one = list.add(device("127.0.7.4"));
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().is(ListError::full));
    EXPECT_EQ(one.error().text(), "a lista já tem 65536 equipamentos, o máximo; remova algum antes");
    EXPECT_EQ(list.view().content.devices.size(), kMaxDevices);
    // Still editable, and a removal makes room again.
    EXPECT_TRUE(list.edit("127.1.0.1:4028", std::string("cheio"), std::nullopt));
    // This is the entry made at i = 1. With it gone, the device refused above fits.
    ASSERT_FALSE(list.remove("127.1.0.1:4028"));
    EXPECT_TRUE(list.add(device("127.0.7.4")));
}

TEST_F(DeviceListFile, ALinkAtStateJsonIsReportedAndLeftAlone) {
    testing::makeDirs(dir(), 0700);
    // The target lies outside the configuration folder and holds a valid list, so following the
    // link would show up as a listed 127.0.5.9.
    const std::string victim = tmp() + "/victim.json";
    testing::writeFile(victim, R"({"devices":[{"host":"127.0.5.9"}]})", 0644);
    ASSERT_EQ(::symlink(victim.c_str(), path().c_str()), 0);
    list.load();
    ASSERT_TRUE(list.view().stateError);
    EXPECT_EQ(*list.view().stateError, "state.json é um link simbólico; o Corvane não o segue e o deixou como está");
    EXPECT_TRUE(list.view().content.devices.empty());
    // The add must fail without touching either side: writing through the link would change the
    // target, and renaming a file into place would replace the link.
    EXPECT_FALSE(list.add(device("127.0.5.1")));
    EXPECT_EQ(readFile(victim), R"({"devices":[{"host":"127.0.5.9"}]})");
    EXPECT_EQ(testing::linkTarget(path()), victim);
}

// The dashboard's settings go into "settings" with one save: the list, the
// installer's members and whatever else the file holds stay, and the new
// interval reaches the fleet and the poller without the file being read back.
TEST_F(DeviceListFile, SavingSettingsWritesOnceAndAppliesTheInterval) {
    writeState(R"({"devices": [{"host": "127.0.5.1", "name": "S19"}, {"ip": "127.0.5.20"}],
      "settings": {"desktopSetupVersion": 1, "startWithSystem": true, "startupConfigured": true,
                   "pollSeconds": 0.5, "laterSetting": "kept"},
      "zeta": [1.0, 2.5]})");
    Fleet fleet;
    std::vector<std::string> targets;
    std::chrono::milliseconds applied{0};
    // The callback stands in for the poller and records what it was last given: the ids to poll
    // and the interval. It refers to the local variables above, which therefore have to outlive
    // control.
    FleetControl control(list, fleet, [&](std::vector<poll::PollTarget> t, std::chrono::milliseconds interval) {
        targets.clear();
        for (const auto& target : t) targets.push_back(target.id);
        applied = interval;
    });
    // start() reads the file itself, so no list.load() comes first, and it calls the callback with
    // what it found.
    control.start();
    // A stored 0.5 s, which the list once allowed, is polled at the minimum.
    EXPECT_EQ(applied, std::chrono::milliseconds(1000));
    EXPECT_EQ(targets, std::vector<std::string>{"127.0.5.1:4028"});

    rules::Settings settings;
    settings.pollSeconds = 2.5;
    settings.offlineMinutes = 1;
    settings.hashrateLowPercent = 70;
    settings.notifications = false;
    // Both watches are made after start(), so that its reading of the file is not counted.
    SavesWatched saves(dir());
    SavesWatched opens(dir(), IN_OPEN);
    ASSERT_FALSE(control.saveSettings(settings).failed());
    EXPECT_EQ(saves.saves(), 1);
    // The one open is the save reading the current content, which it needs to keep the members it
    // does not own. A second would mean that the file was read back to learn the new interval.
    EXPECT_EQ(opens.saves(), 1);
    EXPECT_EQ(applied, std::chrono::milliseconds(2500));
    EXPECT_EQ(fleet.interval(), std::chrono::milliseconds(2500));
    EXPECT_EQ(targets, std::vector<std::string>{"127.0.5.1:4028"});
    // Its own write is not taken for another program's.
    EXPECT_FALSE(control.refresh());
    // Still one open: refresh() could tell that nothing had changed without opening the file.
    EXPECT_EQ(opens.saves(), 1);

    const auto view = list.view();
    ASSERT_TRUE(view.content.settings);
    // What was saved reads back as equal settings, so no field is lost or altered on its way
    // through the file.
    EXPECT_EQ(rules::fromState(&*view.content.settings), settings);
    EXPECT_EQ(view.content.pollInterval, std::chrono::milliseconds(2500));
    EXPECT_EQ(normal(view.content.unreadable), std::vector<std::string>{"{\n  \"ip\": \"127.0.5.20\"\n}"});
    EXPECT_EQ(readFile(path()), R"({
  "devices": [
    {
      "host": "127.0.5.1",
      "name": "S19"
    },
    {
      "ip": "127.0.5.20"
    }
  ],
  "settings": {
    "desktopSetupVersion": 1,
    "energy": {
      "tariff": 0.85
    },
    "hashrateLowPercent": 70,
    "laterSetting": "kept",
    "notifications": false,
    "notifyRebooted": false,
    "offlineMinutes": 1,
    "overheatBoardCelsius": 80,
    "overheatChipCelsius": 90,
    "pollSeconds": 2.5,
    "startWithSystem": true,
    "startupConfigured": true
  },
  "zeta": [
    1,
    2.5
  ]
})");
    EXPECT_EQ(testing::fileMode(path()), 0600u);
}

TEST_F(DeviceListFile, SettingsAreNotSavedOverAnInvalidFile) {
    const std::string invalid = R"({"devices": [{"host": "127.0.5.1"})";
    writeState(invalid);
    Fleet fleet;
    int applied = 0;
    FleetControl control(list, fleet, [&](std::vector<poll::PollTarget>, std::chrono::milliseconds) { ++applied; });
    control.start();
    // start() calls the callback once even when the file is invalid, so that is the count the
    // refused save must leave unchanged.
    ASSERT_EQ(applied, 1);
    rules::Settings settings;
    settings.pollSeconds = 30;
    // Saving settings is stricter than adding a device: it fails on an invalid file rather than
    // setting a copy aside and starting anew.
    const Error err = control.saveSettings(settings);
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.text().starts_with("não foi possível salvar as configurações: state.json existente e invalido: "))
        << err.text();
    EXPECT_EQ(readFile(path()), invalid);
    EXPECT_TRUE(invalidCopies().empty());
    // Refused settings must not take effect in memory either: the callback is not called again and
    // the fleet keeps the default interval instead of 30 s. Otherwise the running program would
    // differ from what the next start reads.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(fleet.interval(), kDefaultPollInterval);
    EXPECT_TRUE(list.view().stateError);
}

}  // namespace
}  // namespace corvane::monitor::fleet
