/*
 * Reads sections, status, hash rates and program names out of parsed replies without copying the
 * JSON: records are pointers into the reply, which must outlive them. A refused reply counts as
 * absent, because reply() and records() test refused() before handing anything out, so an error's
 * fields don't pass for data. Both rate() overloads try one unit after another through
 * readings::hashrate, and freshRate() does the same over two windows. Missing things end as null
 * JSON values, null pointers or empty optionals, which the next lookup accepts in turn.
 */
#include "monitor/miners/reply_fields.h"

#include <algorithm>
#include <array>
#include <utility>

#include "monitor/miners/readings.h"

namespace corvane::monitor::miners::fields {
namespace {

// ASCII only: keys and status codes are ASCII, and the C library's tolower
// cost a call per byte compared.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The status record: the first element of the STATUS array, or the reply
// itself where STATUS is a plain string.
const json& statusRecord(const json& reply) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const json null;
    if (!reply.is_object()) return null;
    const json& status = readings::member(reply, "STATUS");
    // An empty list, or one whose first element is not an object, falls through to null, and
    // refused() then answers no.
    if (const auto* list = status.if_array(); list != nullptr && !list->empty() && list->front().is_object()) {
        return list->front();
    }
    // In the flat form "Msg" and "Description" sit beside STATUS, so the whole reply serves as the
    // record.
    if (status.is_string()) return reply;
    return null;
}

// An exact key wins over one that differs only in case; among several of the latter, the first in
// the object's order is taken.
const json* findSection(const json& reply, std::string_view section) {
    const boost::json::object* members = reply.if_object();
    if (members == nullptr) return nullptr;
    if (const json* exact = members->if_contains(section)) return exact;
    for (const auto& member : *members) {
        if (sameText(member.key(), section)) return &member.value();
    }
    return nullptr;
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // `b` as `a` has, past the end of a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                               [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithText(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && sameText(s.substr(0, prefix.size()), prefix);
}

bool containsText(std::string_view s, std::string_view word) {
    if (word.size() > s.size()) return false;
    for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
        if (sameText(s.substr(i, word.size()), word)) return true;
    }
    return false;
}

// A reply without a status string is not a refusal, so replies that carry no STATUS stay usable.
bool refused(const json& reply) {
    const auto code = text(readings::member(statusRecord(reply), "STATUS"));
    return code && (sameText(*code, "E") || sameText(*code, "F"));
}

std::string statusMessage(const json& reply) {
    return text(readings::member(statusRecord(reply), "Msg")).value_or("");
}

std::string statusDescription(const json& reply) {
    return text(readings::member(statusRecord(reply), "Description")).value_or("");
}

const json* reply(const Replies& replies, std::string_view command) {
    const auto it = replies.find(command);
    if (it == replies.end() || !it->second.is_object() || refused(it->second)) return nullptr;
    return &it->second;
}

Records records(const Replies& replies, std::string_view command, std::string_view section) {
    const json* r = reply(replies, command);
    if (r == nullptr) return {};
    return records(*r, section);
}

// An object as the section counts as a list of one. Array elements that are not objects are
// skipped, so a position in the result can differ from that in the array: [{...}, 5, {...}] gives
// two records.
Records records(const json& reply, std::string_view section) {
    Records found;
    if (!reply.is_object() || refused(reply)) return found;
    const json* s = findSection(reply, section);
    if (s == nullptr) return found;
    if (s->is_object()) {
        found.push_back(s);
    } else if (const auto* items = s->if_array()) {
        for (const json& item : *items) {
            if (item.is_object()) found.push_back(&item);
        }
    }
    return found;
}

const json& firstRecord(const Replies& replies, std::string_view command, std::string_view section) {
    static const json null;
    const auto all = records(replies, command, section);
    // The list is local, but its pointers lead into `replies`, so the reference holds as long as
    // that map's entry does.
    return all.empty() ? null : *all.front();
}

std::optional<std::string> text(const json& value) {
    const auto* string = value.if_string();
    if (string == nullptr) return std::nullopt;
    const std::string_view s = *string;
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = s.find_last_not_of(" \t\r\n");
    // For "  S9 \n", `first` is 2 and `last` is 3, which gives the two characters "S9".
    return std::string(s.substr(first, last - first + 1));
}

std::optional<double> unitFactor(std::string_view unit) {
    if (unit.ends_with("/s") || unit.ends_with("/S")) unit.remove_suffix(2);
    // Runs after "/s" is gone, so "THs/s" becomes "THs" and then "TH". The size test keeps a lone
    // "s" from shrinking to nothing.
    if (unit.size() > 1 && lower(unit.back()) == 's') unit.remove_suffix(1);
    static constexpr std::array<std::pair<std::string_view, double>, 6> units{{
        {"H", 1.0}, {"KH", 1e3}, {"MH", 1e6}, {"GH", 1e9}, {"TH", 1e12}, {"PH", 1e15},
    }};
    for (const auto& [name, factor] : units) {
        if (sameText(unit, name)) return factor;
    }
    return std::nullopt;
}

std::optional<double> rate(const json& record, std::string_view window) {
    // The return type is spelled out because a lambda otherwise returns a copy, and the
    // std::function would hand on a reference to a dead temporary.
    return rate([&record](std::string_view key) -> const json& { return readings::member(record, key); }, window);
}

std::optional<double> rate(const std::function<const json&(std::string_view key)>& member, std::string_view window) {
    static constexpr std::array<std::pair<std::string_view, double>, 5> prefixes{{
        {"GHS", 1e9}, {"MHS", 1e6}, {"THS", 1e12}, {"KHS", 1e3}, {"HS", 1.0},
    }};
    for (const auto& [prefix, factor] : prefixes) {
        const std::string key = std::string(prefix) + " " + std::string(window);
        // A value that readings::hashrate rejects counts as missing, and the next unit is tried.
        // With several usable units the earliest in the table wins; "GHS 5s" of 13500.25 gives
        // 1.350025e13 H/s.
        if (const auto value = readings::hashrate(member(key), factor)) return value;
    }
    return std::nullopt;
}

std::optional<double> freshRate(const json& record) {
    if (const auto fresh = rate(record, "5s")) return fresh;
    return rate(record, "1m");
}

// Tries the two usual keys, then another key ending in "miner", and last the status description. A
// bare "Miner" key is passed over by the size test, since it names no particular program.
std::optional<std::string> programVersion(const json& version, const json& anyReply) {
    const auto named = [&](std::string_view key) -> std::optional<std::string> {
        const auto value = text(readings::member(version, key));
        if (!value) return std::nullopt;
        std::string name(key);
        std::transform(name.begin(), name.end(), name.begin(), lower);
        return name + " " + *value;
    };
    for (const std::string_view key : {"BMMiner", "CGMiner"}) {
        if (auto found = named(key)) return found;
    }
    if (const auto* members = version.if_object()) {
        for (const auto& member : *members) {
            const std::string_view key = member.key();
            if (key.size() > 5 && sameText(key.substr(key.size() - 5), "miner")) {
                if (auto found = named(key)) return found;
            }
        }
    }
    const std::string description = statusDescription(anyReply);
    // A description without a digit holds no version, so it is not taken.
    if (description.find_first_of("0123456789") != std::string::npos) return description;
    return std::nullopt;
}

// Only the start of the model counts, in either case; a maker's name further in gives "Other".
std::string makeOfModel(const std::optional<std::string>& model) {
    if (!model) return "Other";
    if (startsWithText(*model, "Antminer")) return "Antminer";
    if (startsWithText(*model, "Whatsminer")) return "Whatsminer";
    if (startsWithText(*model, "Avalon")) return "Avalon";
    return "Other";
}

}  // namespace corvane::monitor::miners::fields
