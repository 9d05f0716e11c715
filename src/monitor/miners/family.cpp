#include "monitor/miners/family.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/json/parser.hpp>

#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/repair.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// No firmware nests its replies more than four levels deep; a limit keeps
// hostile input from exhausting the stack of anything that walks the tree.
constexpr std::size_t kMaxNesting = 32;

constexpr std::size_t kKeptBuffer = 256 * 1024;

class ReplyCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "miner reply"; }
    std::string message(int value) const override {
        switch (static_cast<ReplyError>(value)) {
            case ReplyError::refused: return "comando recusado pelo minerador";
            case ReplyError::invalid: return "resposta inválida";
        }
        return "erro de resposta desconhecido";
    }
};

Error replyError(ReplyError kind, std::string_view detail) {
    const Error cause = Error::fromCode(make_error_code(kind), "");
    if (detail.empty()) return Error::wrap("%w", cause);
    return Error::wrap("%w: " + std::string(detail), cause);
}

bool hasStatus(const json& value) {
    const boost::json::object* members = value.if_object();
    return members != nullptr && members->contains("STATUS");
}

std::vector<std::string> splitCommands(std::string_view command) {
    std::vector<std::string> commands;
    while (!command.empty()) {
        const auto plus = command.find('+');
        const std::string_view one = command.substr(0, plus);
        if (!one.empty()) commands.emplace_back(one);
        if (plus == std::string_view::npos) break;
        command.remove_prefix(plus + 1);
    }
    return commands;
}

// The reply object of one command in a joined reply: {"summary": [{...}]} holds
// it in a one-element array; some firmwares put the object itself.
json* joinedAnswer(json& whole, std::string_view command) {
    boost::json::object* members = whole.if_object();
    if (members == nullptr) return nullptr;
    for (auto& member : *members) {
        if (!fields::sameText(member.key(), command)) continue;
        json& value = member.value();
        if (auto* items = value.if_array(); items != nullptr && !items->empty()) return &items->front();
        if (value.is_object()) return &value;
    }
    return nullptr;
}

// The decoders move the answers out of `parsed`: a reply's tree is large,
// and copying it cost as much as a fifth of a poll.
Expected<Replies> decodeSingle(const std::string& command, json& parsed) {
    json* reply = &parsed;
    if (auto* items = parsed.if_array()) {
        // Several replies run together: the first that is one answers.
        reply = nullptr;
        for (json& item : *items) {
            if (hasStatus(item)) {
                reply = &item;
                break;
            }
        }
    } else if (!hasStatus(parsed)) {
        reply = joinedAnswer(parsed, command);
    }
    if (reply == nullptr || !hasStatus(*reply)) return fail(invalidReply("falta o membro STATUS"));
    if (fields::refused(*reply)) return fail(replyError(ReplyError::refused, fields::statusMessage(*reply)));
    Replies replies;
    replies.try_emplace(command, std::move(*reply));
    return replies;
}

Expected<Replies> decodeJoined(const std::vector<std::string>& commands, json& parsed) {
    std::vector<json*> answers(commands.size(), nullptr);
    if (auto* items = parsed.if_array()) {
        // Replies run together without the joined form: taken in order.
        for (std::size_t i = 0; i < commands.size() && i < items->size(); ++i) answers[i] = &(*items)[i];
    } else {
        for (std::size_t i = 0; i < commands.size(); ++i) answers[i] = joinedAnswer(parsed, commands[i]);
    }

    Replies replies;
    std::optional<Error> firstRefusal;
    bool missing = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // A command named twice has one answer, moved out already.
        if (std::find(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(i), commands[i]) !=
            commands.begin() + static_cast<std::ptrdiff_t>(i)) {
            continue;
        }
        if (answers[i] == nullptr || !hasStatus(*answers[i])) {
            missing = true;
            continue;
        }
        if (fields::refused(*answers[i])) {
            if (!firstRefusal) firstRefusal = replyError(ReplyError::refused, fields::statusMessage(*answers[i]));
            continue;
        }
        replies.try_emplace(commands[i], std::move(*answers[i]));
    }
    // A firmware that takes one command at a time answers the joined one
    // with a single refusal.
    if (replies.empty() && !firstRefusal && hasStatus(parsed) && fields::refused(parsed)) {
        return fail(replyError(ReplyError::refused, fields::statusMessage(parsed)));
    }
    // Every command has its place in a joined answer, a refusal included.
    // Places missing beside answered ones, or one plain reply for the lot,
    // come from a firmware that ends each reply of a joined request with a
    // NUL of its own, so that the read stopped after the first: it gets one
    // command per request, as one refusing joined requests does.
    if (missing && (!replies.empty() || firstRefusal || hasStatus(parsed))) {
        return fail(replyError(ReplyError::refused, "os comandos juntos não foram todos respondidos"));
    }
    if (!replies.empty()) return replies;
    if (firstRefusal) return fail(*firstRefusal);
    return fail(invalidReply("nenhum dos comandos pedidos foi respondido"));
}

// The replies identification looks at: those of a whole poll, or one of them
// alone (which firmware a single reply shows by itself).
class Shown {
public:
    explicit Shown(const Replies& all) : all_(&all) {}
    Shown(const std::string& command, const json& reply) : command_(&command), one_(&reply) {}

    fields::Records records(std::string_view command, std::string_view section) const {
        if (all_ != nullptr) return fields::records(*all_, command, section);
        if (*command_ != command) return {};
        return fields::records(*one_, section);
    }

    const json& firstRecord(std::string_view command, std::string_view section) const {
        static const json null;
        const auto all = records(command, section);
        return all.empty() ? null : *all.front();
    }

    template <typename Visit>
    void forEachReply(Visit&& visit) const {
        if (all_ == nullptr) return visit(*one_);
        for (const auto& [command, reply] : *all_) visit(reply);
    }

private:
    const Replies* all_ = nullptr;
    const std::string* command_ = nullptr;
    const json* one_ = nullptr;
};

// Whether `record` is an object with the member `key`, whatever its value.
bool has(const json& record, std::string_view key) {
    const boost::json::object* members = record.if_object();
    return members != nullptr && members->contains(key);
}

bool anyDescriptionMentions(const Shown& shown, std::string_view word) {
    bool found = false;
    shown.forEachReply([&](const json& reply) {
        found = found || fields::containsText(fields::statusDescription(reply), word);
    });
    return found;
}

bool isBraiins(const Shown& shown) {
    const json& version = shown.firstRecord("version", "VERSION");
    if (fields::text(readings::member(version, "BOSminer")) || fields::text(readings::member(version, "BOSer"))) {
        return true;
    }
    bool named = false;
    shown.forEachReply([&](const json& reply) {
        const std::string description = fields::statusDescription(reply);
        named = named || fields::startsWithText(description, "BOSminer") || fields::startsWithText(description, "BOSer");
    });
    return named;
}

bool isWhatsminer(const Shown& shown) {
    for (const json* device : shown.records("devdetails", "DEVDETAILS")) {
        const auto driver = fields::text(readings::member(*device, "Driver"));
        if (driver && fields::sameText(*driver, "bitmicro")) return true;
    }
    const json& summary = shown.firstRecord("summary", "SUMMARY");
    if (has(summary, "Factory GHS") || (has(summary, "Fan Speed In") && has(summary, "Fan Speed Out"))) {
        return true;
    }
    return anyDescriptionMentions(shown, "whatsminer") || anyDescriptionMentions(shown, "btminer");
}

bool isAvalon(const Shown& shown) {
    const json& version = shown.firstRecord("version", "VERSION");
    for (const std::string_view key : {"PROD", "MODEL", "Type"}) {
        const auto value = fields::text(readings::member(version, key));
        if (value && fields::startsWithText(*value, "Avalon")) return true;
    }
    for (const json* record : shown.records("stats", "STATS")) {
        for (const auto& member : record->get_object()) {
            if (fields::startsWithText(member.key(), "MM ID")) return true;
        }
    }
    return false;
}

bool isAntminer(const Shown& shown) {
    const json& version = shown.firstRecord("version", "VERSION");
    if (has(version, "BMMiner") || has(version, "LUXminer")) return true;
    const auto type = fields::text(readings::member(version, "Type"));
    if (type && fields::containsText(*type, "Antminer")) return true;
    for (const json* record : shown.records("stats", "STATS")) {
        const auto statsType = fields::text(readings::member(*record, "Type"));
        if (statsType && fields::containsText(*statsType, "Antminer")) return true;
    }
    return false;
}

// Braiins OS runs on Antminer hardware and says so: it goes first.
Family identifyShown(const Shown& shown) {
    if (isBraiins(shown)) return Family::braiins;
    if (isWhatsminer(shown)) return Family::whatsminer;
    if (isAvalon(shown)) return Family::avalon;
    if (isAntminer(shown)) return Family::antminer;
    return Family::other;
}

}  // namespace

std::error_code make_error_code(ReplyError e) {
    static const ReplyCategory category;
    return {static_cast<int>(e), category};
}

Error invalidReply(std::string_view detail) { return replyError(ReplyError::invalid, detail); }

std::string_view familyName(Family family) {
    switch (family) {
        case Family::unknown: return "unknown";
        case Family::antminer: return "antminer";
        case Family::braiins: return "braiins";
        case Family::whatsminer: return "whatsminer";
        case Family::avalon: return "avalon";
        case Family::other: return "other";
    }
    return "unknown";
}

const std::vector<std::string>& identifyCommands() {
    static const std::vector<std::string> commands{"version", "summary", "devdetails", "stats"};
    return commands;
}

const std::vector<std::string>& pollCommands(Family family) {
    static const std::vector<std::string> antminer{"version", "summary", "stats", "pools"};
    static const std::vector<std::string> braiins{"version", "summary", "pools", "devs", "devdetails", "fans", "temps"};
    static const std::vector<std::string> whatsminer{"summary", "devs", "pools", "devdetails"};
    static const std::vector<std::string> avalon{"version", "summary", "stats", "pools"};
    static const std::vector<std::string> other{"version", "summary", "pools", "devs"};
    switch (family) {
        case Family::antminer: return antminer;
        case Family::braiins: return braiins;
        case Family::whatsminer: return whatsminer;
        case Family::avalon: return avalon;
        case Family::unknown:
        case Family::other: return other;
    }
    return other;
}

bool acceptsJoinedCommands(Family family) {
    switch (family) {
        case Family::antminer:
        case Family::braiins:
        case Family::avalon: return true;
        // Unknown firmwares get one command per exchange: a refusal would
        // cost an exchange on every poll.
        case Family::whatsminer:
        case Family::unknown:
        case Family::other: return false;
    }
    return false;
}

Family identify(const Replies& replies) {
    bool anyReply = false;
    for (const auto& [command, reply] : replies) anyReply = anyReply || hasStatus(reply);
    if (!anyReply) return Family::unknown;
    return identifyShown(Shown(replies));
}

bool fromOneFirmware(const Replies& replies) {
    std::optional<Family> seen;
    for (const auto& [command, reply] : replies) {
        if (!hasStatus(reply) || fields::refused(reply)) continue;
        const Family family = identifyShown(Shown(command, reply));
        // Most replies (pools, summary) look the same from every
        // cgminer-style firmware: they fit any family.
        if (family == Family::other) continue;
        if (seen && *seen != family) return false;
        seen = family;
    }
    return true;
}

Expected<Replies> decodeReply(std::string_view command, std::string_view bytes, boost::json::storage_ptr memory) {
    const std::vector<std::string> commands = splitCommands(command);
    if (commands.empty()) return fail(invalidReply("nenhum comando"));

    // One buffer per thread for the repaired text, kept between replies
    // unless a huge one grew it.
    thread_local std::string text;
    if (text.capacity() > kKeptBuffer) text = std::string();
    const std::string_view repaired = repairReply(bytes, text);
    if (repaired.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(invalidReply("resposta vazia"));

    // One parser per thread: its stack of open objects and arrays is kept
    // between replies, unless a huge reply grew it. Strict JSON only; the
    // repair made it so where it could.
    thread_local std::unique_ptr<boost::json::parser> parser;
    if (!parser) {
        boost::json::parse_options options;
        options.max_depth = kMaxNesting;
        // The repair replaced every byte that is not UTF-8 inside strings
        // (and outside them such a byte is refused anyway): checking again
        // was a tenth of the parse.
        options.allow_invalid_utf8 = true;
        parser = std::make_unique<boost::json::parser>(boost::json::storage_ptr(), options);
    }
    parser->reset(std::move(memory));
    boost::system::error_code ec;
    const std::size_t read = parser->write(repaired.data(), repaired.size(), ec);
    const bool huge = repaired.size() > kKeptBuffer;
    if (ec) {
        // The values built so far go with the reset.
        parser->reset();
        if (huge) parser = nullptr;
        if (ec == boost::json::error::too_deep) return fail(invalidReply("aninhamento profundo demais"));
        return fail(invalidReply("JSON ilegível perto do byte " + std::to_string(read + 1)));
    }
    json parsed = parser->release();
    // Nothing of the caller's memory stays referred to between replies.
    parser->reset();
    if (huge) parser = nullptr;
    if (commands.size() == 1) return decodeSingle(commands.front(), parsed);
    return decodeJoined(commands, parsed);
}

namespace {

Expected<FamilyReading> readFamily(Family family, const Replies& replies) {
    switch (family) {
        case Family::antminer: return readAntminer(replies);
        case Family::braiins: return readBraiins(replies);
        case Family::whatsminer: return readWhatsminer(replies);
        case Family::avalon: return readAvalon(replies);
        case Family::other: return readGeneric(replies);
        case Family::unknown: break;
    }
    return fail(invalidReply("família de firmware desconhecida"));
}

}  // namespace

Expected<Snapshot> parseSnapshot(Family family, const Replies& replies) {
    try {
        auto reading = readFamily(family, replies);
        if (!reading) return fail(reading.error());
        return completeSnapshot(std::move(*reading), replies);
    } catch (const std::exception& e) {
        // The readers check every type they read; this only keeps a miss
        // from crossing our interface as an exception (the fuzz target
        // looks for this text).
        return fail(invalidReply(std::string("erro interno do leitor: ") + e.what()));
    }
}

}  // namespace corvane::monitor::miners
