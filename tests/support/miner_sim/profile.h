// A recorded firmware: its reply to each read command, whether it accepts
// joined commands, and how it ends a reply. Serialised replies are cached,
// so that answering costs no JSON work until a reply is changed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "behaviour.h"
#include "common/error.h"

namespace corvane::minersim {

enum class Terminator { nul, newline, close };

using Bytes = std::shared_ptr<const std::string>;

class Profile {
public:
    // Reads a profile file: {"family", "description", "joined", "terminator",
    // "keepOpen", "replies": {"<command>": <reply object, or a string sent
    // as is>}}. Fails with the path and the reason.
    static Expected<std::shared_ptr<Profile>> load(const std::string& path);

    // A private copy with the same replies, for a miner whose replies change.
    std::shared_ptr<Profile> copy() const;

    // The bytes (terminator excluded) answering the request for `commands`
    // (several when joined with "+"): the command's reply; for joined ones
    // {"<command>":[<reply>],...} or, where the firmware refuses joining,
    // an "Invalid command" error; an unknown command gets that error too.
    Bytes reply(const std::vector<std::string>& commands, Malformation malformation);

    // A STATUS "E" reply with `code` and `message`, as the firmware would
    // write it.
    std::string errorReply(int code, std::string_view message) const;

    // Replaces the value at `pointer` (RFC 6901) in the reply to `command`
    // with the JSON `value`; a missing member of an existing object is added.
    // Fails when the command is unknown, its reply is raw bytes, the pointer
    // leads nowhere or the value is not JSON.
    Error set(std::string_view command, std::string_view pointer, std::string_view value);

    Terminator terminator() const { return terminator_; }
    bool keepOpen() const { return keepOpen_; }
    bool joined() const { return joined_; }

private:
    struct Reply {
        std::string bytes;  // compact JSON, or the raw bytes of a string reply
        bool raw = false;
    };
    std::string joinedReply(const std::vector<std::string>& commands) const;
    const Reply* find(std::string_view command) const;

    std::map<std::string, Reply, std::less<>> replies_;
    std::unordered_map<std::string, Bytes> cache_;  // by request and malformation
    std::string description_;
    Terminator terminator_ = Terminator::nul;
    bool keepOpen_ = false;
    bool joined_ = true;
};

}  // namespace corvane::minersim
