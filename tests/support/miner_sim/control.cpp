/*
 * Carries out one line of the control protocol and returns its answer as text. The verb is checked
 * first, then the address is resolved to a Miner through the target, and the line is split again
 * to suit the verb. stop and start take the same path as behaviour, as refuse and normal, while
 * set changes a value in the miner's profile.
 */
#include "control.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace corvane::minersim {
namespace {

// The first `count` words of `line`, then the rest of the line (may hold
// spaces, for JSON values) as one more item when anything is left.
std::vector<std::string_view> words(std::string_view line, std::size_t count) {
    std::vector<std::string_view> out;
    auto skipSpaces = [&] {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    };
    skipSpaces();
    while (!line.empty() && out.size() < count) {
        const auto space = line.find(' ');
        out.push_back(line.substr(0, space));
        // The space stays for skipSpaces, so runs of spaces count as one separator.
        line.remove_prefix(space == std::string_view::npos ? line.size() : space);
        skipSpaces();
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// `set`'s pointer and value from the rest of its line. The pointer is one
// word, or a JSON string when a member's name holds spaces (a Whatsminer's
// "MHS 5s"): `"/SUMMARY/0/MHS 5s" 43000000`. Nothing when either is missing
// or the quoted pointer does not end.
std::optional<std::pair<std::string, std::string_view>> pointerAndValue(std::string_view rest) {
    std::string pointer;
    if (rest.starts_with('"')) {
        std::size_t end = 1;
        while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
        // A backslash skips two characters, so an escaped quote does not end the pointer, and a
        // backslash at the very end can carry `end` past the size.
        if (end >= rest.size()) return std::nullopt;
        // Parsing undoes the escapes. With exceptions off, bad input gives a discarded value,
        // which is no string and is refused next.
        const auto quoted = nlohmann::json::parse(rest.substr(0, end + 1), nullptr, false);
        if (!quoted.is_string()) return std::nullopt;
        pointer = quoted.get<std::string>();
        rest.remove_prefix(end + 1);
        if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    } else {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        pointer = std::string(rest.substr(0, space));
        rest.remove_prefix(space);
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // The value is a view into the control line, so it must be used while that line lives.
    return std::pair{std::move(pointer), rest};
}

std::string answer(const Error& error) { return error ? "error " + error.text() : "ok"; }

// The miner's behaviour changes only after the listener step has succeeded, so a failed command
// leaves the old behaviour in place. A loaded alternate stays with the miner, so a later
// family-switch may leave it out.
Error changeBehaviour(ControlTarget& target, Miner& miner, std::string_view name, std::string_view alternate) {
    auto behaviour = parseBehaviour(name);
    if (!behaviour) return behaviour.error();
    if (!alternate.empty()) {
        auto loaded = Profile::load(std::string(alternate));
        if (!loaded) return loaded.error();
        miner.alternate = *loaded;
    }
    if (behaviour->mode == Mode::familySwitch && !miner.alternate) {
        return Error::message("family-switch needs an alternate profile");
    }
    if (behaviour->mode == Mode::refuse) {
        target.unlisten(miner);
    } else if (Error error = target.listen(miner)) {
        return error;
    }
    miner.behaviour = *behaviour;
    // Restarts the count that family-switch takes its turns from.
    miner.answered = 0;
    return {};
}

// The copy comes before the change so that other miners on the shared profile keep their replies.
// It is made once per miner and stays even when the change itself fails.
Error setValue(Miner& miner, std::string_view command, std::string_view pointer, std::string_view value) {
    // Miners share a profile until one of them changes.
    if (!miner.ownsProfile) {
        miner.profile = miner.profile->copy();
        miner.ownsProfile = true;
    }
    return miner.profile->set(command, pointer, value);
}

}  // namespace

std::string control(ControlTarget& target, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const auto head = words(line, 2);
    if (head.empty()) return "error empty command";
    const std::string_view verb = head[0];
    if (verb == "quit") {
        target.quit();
        return "ok";
    }
    // Checked before the address, so that a mistyped verb is reported as such and not as a missing
    // address.
    if (verb != "behaviour" && verb != "set" && verb != "stop" && verb != "start" && verb != "count") {
        return "error unknown command: " + std::string(verb);
    }
    if (head.size() < 2) return "error " + std::string(verb) + " needs <address:port>";
    Miner* miner = target.findMiner(head[1]);
    if (miner == nullptr) return "error no miner at " + std::string(head[1]);

    if (verb == "count") return "ok " + std::to_string(miner->exchanges);
    if (verb == "stop") return answer(changeBehaviour(target, *miner, "refuse", {}));
    if (verb == "start") return answer(changeBehaviour(target, *miner, "normal", {}));
    if (verb == "behaviour") {
        // Asking for four words leaves any surplus as a fifth item, which the size check refuses.
        const auto parts = words(line, 4);
        if (parts.size() < 3 || parts.size() > 4) {
            return "error usage: behaviour <address:port> <behaviour> [<alternate profile>]";
        }
        return answer(changeBehaviour(target, *miner, parts[2], parts.size() == 4 ? parts[3] : ""));
    }
    const auto parts = words(line, 3);
    // The fourth item is the unsplit rest of the line, pointer and value together, so a JSON value
    // may hold spaces.
    const auto change = parts.size() == 4 ? pointerAndValue(parts[3]) : std::nullopt;
    if (!change) return "error usage: set <address:port> <command> <json-pointer> <json-value>";
    return answer(setValue(*miner, parts[2], change->first, change->second));
}

}  // namespace corvane::minersim
