// Every recorded firmware profile in tests/fixtures/miners: its replies,
// decoded from their bytes one command at a time and (where the firmware
// takes them) joined, identify its family, read as one firmware whatever
// their STATUS labels say, and give exactly the snapshot it expects.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <nlohmann/json.hpp>

#include "miner_sim_client.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using nlohmann::json;

struct Profile {
    std::string name;
    json data;
};

std::vector<Profile> loadProfiles() {
    std::vector<Profile> profiles;
    for (const std::string& name : testing::recordedProfiles()) profiles.push_back({name, json(testing::profileJson(name))});
    return profiles;
}

std::optional<Family> familyNamed(std::string_view name) {
    for (const Family f : {Family::antminer, Family::braiins, Family::whatsminer, Family::avalon, Family::other}) {
        if (familyName(f) == name) return f;
    }
    return std::nullopt;
}

// The bytes the firmware sends for `command`: a string holds them as they
// are, an object is the reply itself.
std::optional<std::string> replyBytes(const json& profile, const std::string& command) {
    const json& replies = profile.at("replies");
    const auto it = replies.find(command);
    if (it == replies.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// How the profile's firmware ends a reply it sends as an object: a NUL
// unless its "terminator" says a newline or only the connection's close.
std::string terminator(const json& profile) {
    const std::string how = profile.value("terminator", "nul");
    if (how == "newline") return "\n";
    if (how == "close") return "";
    return std::string(1, '\0');
}

// The bytes of `command`'s reply as they arrive: a reply given as bytes is
// sent as it is, one given as an object gets the firmware's terminator.
std::optional<std::string> sentBytes(const json& profile, const std::string& command) {
    auto bytes = replyBytes(profile, command);
    if (bytes && !profile.at("replies").at(command).is_string()) *bytes += terminator(profile);
    return bytes;
}

// The replies to `commands` asked one at a time; a refusal leaves its
// command out, as the poller does.
Replies askOneByOne(const json& profile, const std::vector<std::string>& commands) {
    Replies replies;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const auto bytes = sentBytes(profile, command);
        if (!bytes) {
            ADD_FAILURE() << "the profile has no reply to " << command;
            continue;
        }
        auto decoded = decodeReply(command, *bytes);
        if (!decoded) {
            EXPECT_TRUE(decoded.error().is(ReplyError::refused)) << decoded.error().text();
            continue;
        }
        replies.merge(*decoded);
    }
    return replies;
}

// The replies to `commands` asked in one joined request, answered the way
// cgminer joins them: {"summary": [<reply>], "pools": [<reply>], ...}.
Replies askJoined(const json& profile, const std::vector<std::string>& commands) {
    std::string joinedCommand;
    std::string bytes = "{";
    for (const std::string& command : commands) {
        const auto reply = replyBytes(profile, command);
        if (!reply) continue;
        if (!joinedCommand.empty()) {
            joinedCommand += "+";
            bytes += ",";
        }
        joinedCommand += command;
        bytes += json(command).dump() + ":[" + *reply + "]";
    }
    bytes += R"(,"id":1})" + terminator(profile);
    auto decoded = decodeReply(joinedCommand, bytes);
    if (!decoded) {
        ADD_FAILURE() << joinedCommand << ": " << decoded.error().text();
        return {};
    }
    return *decoded;
}

json snapshotJson(Family family, const Replies& replies) {
    const auto snapshot = parseSnapshot(family, replies);
    if (!snapshot) {
        ADD_FAILURE() << snapshot.error().text();
        return nullptr;
    }
    json out = json::parse(boost::json::serialize(toJson(*snapshot)));
    return out;
}

TEST(MinerProfiles, EachIdentifiesItsFamilyAndGivesItsSnapshot) {
    const std::vector<Profile> profiles = loadProfiles();
    ASSERT_GE(profiles.size(), 8u);
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name + ": " + profile.data.value("description", ""));
        const auto family = familyNamed(profile.data.at("family").get<std::string>());
        ASSERT_TRUE(family.has_value());
        const json& expected = profile.data.at("expected");
        const bool joined = profile.data.at("joined").get<bool>();
        EXPECT_EQ(acceptsJoinedCommands(*family), joined);

        {
            SCOPED_TRACE("one command per request");
            const Replies identifying = askOneByOne(profile.data, identifyCommands());
            EXPECT_EQ(identify(identifying), *family);
            EXPECT_TRUE(fromOneFirmware(identifying));
            const Replies polled = askOneByOne(profile.data, pollCommands(*family));
            EXPECT_TRUE(fromOneFirmware(polled));
            EXPECT_EQ(snapshotJson(*family, polled), expected);
        }
        if (joined) {
            SCOPED_TRACE("joined commands");
            const Replies identifying = askJoined(profile.data, identifyCommands());
            EXPECT_EQ(identify(identifying), *family);
            EXPECT_TRUE(fromOneFirmware(identifying));
            const Replies polled = askJoined(profile.data, pollCommands(*family));
            EXPECT_TRUE(fromOneFirmware(polled));
            EXPECT_EQ(snapshotJson(*family, polled), expected);
        }
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
