/*
 * Loads a miner's canned replies from a JSON file and serves them as bytes. reply() picks the
 * stored reply, joins several or builds an error, passes the result through malform() and caches
 * it when each command is known. set() edits one stored reply and drops the cache, so the next
 * request is built from the new value.
 */
#include "profile.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json_string.h"
#include "joined_reply.h"
#include "malform.h"

namespace corvane::minersim {
namespace {

using json = nlohmann::ordered_json;  // replies keep the firmware's member order

constexpr int invalidCommandCode = 14;

// Parsing runs without exceptions, so bad JSON shows up as a discarded value and is turned into an
// Error here.
Expected<json> readJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::fromErrno(errno, "cannot read " + path));
    std::ostringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) return fail(Error::message(path + ": not valid JSON"));
    return document;
}

}  // namespace

Expected<std::shared_ptr<Profile>> Profile::load(const std::string& path) {
    auto document = readJson(path);
    if (!document) return fail(document.error());
    auto profile = std::make_shared<Profile>();
    // at() and value() throw on a missing "replies" or a member of the wrong type; the catch below
    // turns that into an Error naming the file.
    try {
        const json& replies = document->at("replies");
        if (!replies.is_object() || replies.empty()) {
            return fail(Error::message(path + ": \"replies\" must be an object with at least one reply"));
        }
        for (const auto& [command, reply] : replies.items()) {
            Reply stored;
            stored.raw = reply.is_string();
            // A string entry is kept as the literal bytes to send and need not be JSON. Other
            // entries are dumped without whitespace, the form malform() needs to find "},{".
            stored.bytes = stored.raw ? reply.get<std::string>() : reply.dump();
            // The first reply in file order that has a description supplies it for the error
            // replies.
            if (profile->description_.empty() && reply.is_object()) {
                const json::json_pointer description("/STATUS/0/Description");
                if (reply.contains(description) && reply.at(description).is_string()) {
                    profile->description_ = reply.at(description).get<std::string>();
                }
            }
            profile->replies_.emplace(command, std::move(stored));
        }
        profile->joined_ = document->value("joined", true);
        profile->keepOpen_ = document->value("keepOpen", false);
        const std::string terminator = document->value("terminator", "nul");
        if (terminator == "nul") {
            profile->terminator_ = Terminator::nul;
        } else if (terminator == "newline") {
            profile->terminator_ = Terminator::newline;
        } else if (terminator == "close") {
            profile->terminator_ = Terminator::close;
        } else {
            return fail(Error::message(path + ": unknown terminator \"" + terminator + "\""));
        }
    } catch (const json::exception& e) {
        return fail(Error::message(path + ": " + e.what()));
    }
    if (profile->description_.empty()) profile->description_ = "cgminer";
    return profile;
}

// The twin has its own replies, so set() on it does not touch the original, and it starts with an
// empty cache.
std::shared_ptr<Profile> Profile::copy() const {
    auto twin = std::make_shared<Profile>(*this);
    twin->cache_.clear();
    return twin;
}

const Profile::Reply* Profile::find(std::string_view command) const {
    const auto found = replies_.find(command);
    return found == replies_.end() ? nullptr : &found->second;
}

// Holds the current time, so the text differs from one second to the next.
std::string Profile::errorReply(int code, std::string_view message) const {
    std::string out = "{\"STATUS\":[{\"STATUS\":\"E\",\"When\":";
    out += std::to_string(std::time(nullptr));
    out += ",\"Code\":";
    out += std::to_string(code);
    out += ",\"Msg\":";
    json_text::appendQuoted(out, message);
    out += ",\"Description\":";
    json_text::appendQuoted(out, description_);
    out += "}],\"id\":1}";
    return out;
}

// An unknown command gets an error reply in its own array, while the others are still answered.
std::string Profile::joinedReply(const std::vector<std::string>& commands) const {
    return testing::joinedReply(commands, [this](const std::string& command) {
        const Reply* reply = find(command);
        return reply ? reply->bytes : errorReply(invalidCommandCode, "Invalid command");
    });
}

Bytes Profile::reply(const std::vector<std::string>& commands, Malformation malformation) {
    // Only requests whose commands all have stored replies are cached; a cached error reply would
    // keep repeating its first timestamp.
    bool known = !commands.empty() && (commands.size() == 1 || joined_);
    for (const std::string& command : commands) known = known && find(command) != nullptr;
    std::string key;
    if (known) {
        for (const std::string& command : commands) {
            key += command;
            key += '+';
        }
        // One digit for the malformation ends the key: summary and pools with merged give
        // "summary+pools+1". It stays a digit only while the enum has at most ten values.
        key += static_cast<char>('0' + static_cast<int>(malformation));
        if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    }

    std::string bytes;
    // A profile without joined commands refuses the whole request with one error, even if it knows
    // each command.
    if (commands.size() > 1 && !joined_) {
        bytes = errorReply(invalidCommandCode, "Invalid command");
    } else if (commands.size() > 1) {
        bytes = joinedReply(commands);
    } else if (const Reply* one = commands.empty() ? nullptr : find(commands.front())) {
        bytes = one->bytes;
    } else {
        bytes = errorReply(invalidCommandCode, "Invalid command");
    }
    // Error replies are malformed too. Callers share the cached string, which is why it is const.
    auto shared = std::make_shared<const std::string>(malform(bytes, malformation));
    if (known) cache_.emplace(std::move(key), shared);
    return shared;
}

// Edits a parsed copy and stores its bytes last, so any failure leaves the reply as it was.
Error Profile::set(std::string_view command, std::string_view pointer, std::string_view value) {
    const auto found = replies_.find(command);
    if (found == replies_.end()) return Error::message("no reply to " + std::string(command));
    if (found->second.raw) return Error::message("the reply to " + std::string(command) + " is raw bytes");
    try {
        json document = json::parse(found->second.bytes);
        const json::json_pointer at{std::string(pointer)};
        // An empty pointer means the whole document, which has no parent member to check.
        if (at.empty()) return Error::message("the pointer must name a member");
        const json::json_pointer parent = at.parent_pointer();
        const bool exists = document.contains(at);
        // A new member may be added to an existing object, but an array cannot grow: with one
        // record, "/SUMMARY/0/New" works and "/SUMMARY/1" is refused. Without this check,
        // operator[] would create what is missing.
        if (!exists && !(document.contains(parent) && document.at(parent).is_object())) {
            return Error::message("nothing at " + std::string(pointer));
        }
        json replacement = json::parse(value, nullptr, false);
        if (replacement.is_discarded()) return Error::message("not a JSON value: " + std::string(value));
        document[at] = std::move(replacement);
        found->second.bytes = document.dump();
    } catch (const json::exception& e) {
        return Error::message(e.what());
    }
    // Joined replies may contain the changed one under other keys, so the whole cache goes.
    cache_.clear();
    return {};
}

}  // namespace corvane::minersim
