// Antminer with bmminer or cgminer, and the third-party firmwares that keep
// their API (Hiveon, Vnish, LuxOS). Nearly everything is in `stats`: its
// first record names the program and model, the second holds rates, chains,
// temperatures and fans under numbered keys whose numbers are the boards'
// (1.. on newer models, 6.. on older ones such as the S9).
#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include <boost/json/object.hpp>

#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// The number after `prefix` in `key` ("chain_rate" in "chain_rate6" gives 6);
// empty unless the rest is 1 to 3 digits.
std::optional<int> numberAfter(std::string_view key, std::string_view prefix) {
    // Called for every key of the stats with each prefix: the lengths first,
    // then the bytes, without a library call for a few bytes.
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 3) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (key[i] != prefix[i]) return std::nullopt;
    }
    const std::string_view digits = key.substr(prefix.size());
    int n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The records of `stats` read as one object, a later record's member winning
// over an earlier one's of the same key: firmwares split them in two
// (program, then readings), some keep one. Read in place, never merged.
class StatsRecords {
public:
    explicit StatsRecords(const Replies& replies) : records_(fields::records(replies, "stats", "STATS")) {}

    bool empty() const {
        return std::all_of(records_.begin(), records_.end(),
                           [](const json* record) { return record->get_object().empty(); });
    }

    // The member `key` of the last record that has it, or a null value.
    const json& member(std::string_view key) const {
        static const json null;
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (const json* found = (*record)->get_object().if_contains(key)) return *found;
        }
        return null;
    }

    // Each member that no later record overrides, as visit(key, value), in
    // no particular order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < records_.size(); ++i) {
            for (const auto& m : records_[i]->get_object()) {
                if (!laterHas(i, m.key())) visit(m.key(), m.value());
            }
        }
    }

    // The records as one object (a copy).
    boost::json::object merged() const {
        boost::json::object out;
        for (const json* record : records_) {
            for (const auto& m : record->get_object()) out[m.key()] = m.value();
        }
        return out;
    }

private:
    bool laterHas(std::size_t i, std::string_view key) const {
        for (std::size_t j = i + 1; j < records_.size(); ++j) {
            if (records_[j]->get_object().contains(key)) return true;
        }
        return false;
    }

    fields::Records records_;
};

// What the stats say of one board, gathered key by key: its rate's and chip
// count's values and its hottest temperatures so far.
struct BoardKeys {
    bool named = false;  // some key names this board
    const json* rate = nullptr;
    const json* chips = nullptr;
    std::optional<double> chipTemperature;
    std::optional<double> boardTemperature;
};

// Indexed by the board's number (at most 999): boards are few and numbered
// from 0 or 1, so a flat list in their order costs one allocation a reply
// where a map cost one per board and a list per temperature key.
std::vector<BoardKeys> boardKeys(const StatsRecords& stats) {
    std::vector<BoardKeys> boards;
    boards.reserve(8);
    const auto board = [&boards](int n) -> BoardKeys& {
        if (boards.size() <= static_cast<std::size_t>(n)) boards.resize(static_cast<std::size_t>(n) + 1);
        boards[static_cast<std::size_t>(n)].named = true;
        return boards[static_cast<std::size_t>(n)];
    };
    stats.forEach([&board](std::string_view key, const json& member) {
        const json* value = &member;
        if (const auto n = numberAfter(key, "chain_rate")) {
            board(*n).rate = value;
        } else if (const auto n = numberAfter(key, "chain_acn")) {
            board(*n).chips = value;
        } else if (auto n = numberAfter(key, "temp2_"); n || (n = numberAfter(key, "temp_chip"))) {
            auto& keys = board(*n);
            keys.chipTemperature = readings::hottest(keys.chipTemperature, readings::hottestTemperature(*value));
        } else if (auto m = numberAfter(key, "temp_pcb"); m || (m = numberAfter(key, "temp"))) {
            auto& keys = board(*m);
            keys.boardTemperature = readings::hottest(keys.boardTemperature, readings::hottestTemperature(*value));
        }
    });
    return boards;
}

// Boards the firmware found: chips, a rate above zero or a temperature.
// Empty slots report zeros, empty strings and sentinels.
std::vector<Board> readBoards(const StatsRecords& stats, double unit) {
    std::vector<Board> boards;
    const std::vector<BoardKeys> found = boardKeys(stats);
    for (std::size_t index = 0; index < found.size(); ++index) {
        const BoardKeys& keys = found[index];
        if (!keys.named) continue;
        Board board;
        board.index = static_cast<int>(index);
        if (keys.rate != nullptr) board.hashrate = readings::hashrate(*keys.rate, unit);
        if (keys.chips != nullptr) board.chips = readings::plausibleCount(readings::Quantity::chips, *keys.chips);
        board.temperatureChip = keys.chipTemperature;
        board.temperatureBoard = keys.boardTemperature;
        const bool present = board.chips.value_or(0) > 0 || board.hashrate.value_or(0) > 0 ||
                             board.temperatureChip || board.temperatureBoard;
        if (present) boards.push_back(board);
    }
    return boards;
}

// Antminer firmwares report eight fixed slots (fan1..fan8), 0 where no fan is
// fitted, and fan_num, the fans fitted. The slots that turn are listed; when
// fewer turn than are fitted, the missing ones are stopped fans, listed at 0
// rpm as the fan alert sees them. Models that fill the slots from fan1 name
// them: the slots up to fan_num that read 0. Others (the S9 uses fan3 and
// fan6) cannot tell which slot stopped, and the stopped fans go last. A slot
// with an implausible speed holds a fan that turns at a speed unknown: it is
// not listed, and not taken for a stopped one either.
std::vector<double> readFans(const StatsRecords& stats, std::optional<int> fitted) {
    std::map<int, double> slots;
    stats.forEach([&slots](std::string_view key, const json& value) {
        const auto n = numberAfter(key, "fan");
        if (!n) return;
        if (const auto rpm = readings::number(value); rpm && *rpm >= 0) slots[*n] = *rpm;
    });
    std::size_t turning = 0;
    bool fromFirstSlot = true;
    for (const auto& [slot, rpm] : slots) {
        if (rpm <= 0) continue;
        ++turning;
        if (fitted && slot > *fitted) fromFirstSlot = false;
    }
    std::size_t stopped = 0;
    if (fitted && static_cast<std::size_t>(*fitted) > turning) stopped = static_cast<std::size_t>(*fitted) - turning;

    std::vector<double> fans;
    for (const auto& [slot, rpm] : slots) {
        if (rpm > 0) {
            if (readings::plausible(readings::Quantity::fanSpeed, rpm)) fans.push_back(rpm);
        } else if (stopped > 0 && fromFirstSlot && slot >= 1 && slot <= *fitted) {
            fans.push_back(0);
            --stopped;
        }
    }
    fans.insert(fans.end(), stopped, 0.0);
    return fans;
}

bool isVersionChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
}

std::string collapseSpaces(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A third-party firmware named in a model text ("Antminer S19 (vnish
// 1.2.6)", "Antminer S17 Pro Hiveon"): its version where one follows the
// name, and the model text without the mention.
struct Mention {
    std::optional<std::string> version;
    std::string model;
};

std::optional<Mention> findMention(std::string_view type, std::string_view marker) {
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + marker.size() <= type.size(); ++i) {
        if (fields::sameText(type.substr(i, marker.size()), marker)) {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;

    Mention mention;
    std::size_t end = at + marker.size();
    std::size_t v = end;
    while (v < type.size() && type[v] == ' ') ++v;
    if (v < type.size() && (type[v] == 'v' || type[v] == 'V') && v + 1 < type.size() && type[v + 1] >= '0' &&
        type[v + 1] <= '9') {
        ++v;
    }
    if (v < type.size() && type[v] >= '0' && type[v] <= '9') {
        std::size_t stop = v;
        while (stop < type.size() && isVersionChar(type[stop])) ++stop;
        mention.version = std::string(type.substr(v, stop - v));
        end = stop;
    }
    std::size_t begin = at;
    const auto open = type.rfind('(', at);
    const auto close = type.find(')', end);
    if (open != std::string_view::npos && close != std::string_view::npos &&
        type.substr(open + 1, at - open - 1).find_first_not_of(' ') == std::string_view::npos) {
        begin = open;
        end = close + 1;
    }
    mention.model = collapseSpaces(std::string(type.substr(0, begin)) + " " + std::string(type.substr(end)));
    return mention;
}

struct Identity {
    std::optional<std::string> firmware;
    std::optional<std::string> model;
};

// The version without the build's commit ("2023.7.25.173507-f3f0e5b1").
std::string releaseOf(std::string_view version) { return std::string(version.substr(0, version.find('-'))); }

Identity identity(const Replies& replies, const StatsRecords& stats) {
    const json& version = fields::firstRecord(replies, "version", "VERSION");
    Identity id;
    id.model = fields::text(readings::member(version, "Type"));
    if (!id.model) id.model = fields::text(stats.member("Type"));

    for (const json* lux : {&readings::member(version, "LUXminer"), &stats.member("LUXminer")}) {
        if (const auto release = fields::text(*lux)) {
            id.firmware = "LuxOS " + releaseOf(*release);
            return id;
        }
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> thirdParty{{
        {"vnish", "Vnish"},
        {"hiveon", "Hiveon"},
    }};
    for (const auto& [marker, name] : thirdParty) {
        std::vector<std::string> texts;
        if (id.model) texts.push_back(*id.model);
        for (const auto& [command, reply] : replies) texts.push_back(fields::statusDescription(reply));
        for (const std::string& text : texts) {
            const auto mention = findMention(text, marker);
            if (!mention) continue;
            id.firmware = std::string(name) + (mention->version ? " " + *mention->version : "");
            if (id.model && text == *id.model && !mention->model.empty()) id.model = mention->model;
            return id;
        }
    }
    static const json none;
    const json* anyReply = fields::reply(replies, "version");
    if (anyReply == nullptr) anyReply = fields::reply(replies, "summary");
    id.firmware = fields::programVersion(version, anyReply ? *anyReply : none);
    if (!id.firmware) id.firmware = fields::programVersion(json(stats.merged()), none);
    return id;
}

// The Scrypt models (L3+, L7, L9) hash in MH/s and keep the Bitcoin
// models' field names: their "GHS 5s" holds MH/s, as do their chains.
bool hashesScrypt(const std::optional<std::string>& model) {
    if (!model) return false;
    std::string_view rest = *model;
    const auto at = rest.find(' ');
    if (at == std::string_view::npos || !fields::sameText(rest.substr(0, at), "Antminer")) return false;
    rest.remove_prefix(at + 1);
    return rest.size() >= 2 && (rest[0] == 'L' || rest[0] == 'l') && rest[1] >= '0' && rest[1] <= '9';
}

// A hash rate "<unit>HS <window>" in H/s; on a Scrypt model a "GHS" field
// counts in MH/s.
std::optional<double> rateOf(const std::function<const json&(std::string_view)>& member, std::string_view window,
                             bool scrypt) {
    if (scrypt) {
        if (const auto value = readings::hashrate(member("GHS " + std::string(window)), 1e6)) return value;
    }
    return fields::rate(member, window);
}

}  // namespace

Expected<FamilyReading> readAntminer(const Replies& replies) {
    const StatsRecords stats(replies);
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    if (stats.empty() && summary.is_null()) return fail(invalidReply("faltam as respostas de stats e summary"));

    FamilyReading reading;
    Snapshot& s = reading.snapshot;
    s.make = "Antminer";
    const Identity id = identity(replies, stats);
    s.firmware = id.firmware;
    s.model = id.model;

    // The rates come from stats first, where the boards' are read too, so
    // that the machine's figure and its boards' belong to one moment; then
    // from summary. Both in the Scrypt models' unit, and the 5 s window only.
    reading.summaryRates = SummaryRates::readByFamily;
    const bool scrypt = hashesScrypt(s.model);
    const auto statsMember = [&stats](std::string_view key) -> const json& { return stats.member(key); };
    const auto summaryMember = [&summary](std::string_view key) -> const json& {
        return readings::member(summary, key);
    };
    s.hashrate = rateOf(statsMember, "5s", scrypt);
    if (!s.hashrate) s.hashrate = rateOf(summaryMember, "5s", scrypt);
    s.hashrateAverage = rateOf(statsMember, "av", scrypt);
    if (!s.hashrateAverage) s.hashrateAverage = rateOf(summaryMember, "av", scrypt);
    // Chains and the ideal rate are in GH/s (MH/s on Scrypt models) unless
    // the firmware names the unit.
    const auto unitName = fields::text(stats.member("rate_unit"));
    const double unit = fields::unitFactor(unitName.value_or(scrypt ? "MH" : "GH")).value_or(scrypt ? 1e6 : 1e9);
    s.hashrateExpected = readings::hashrate(stats.member("total_rateideal"), unit);

    s.boards = readBoards(stats, unit);
    s.fansFitted = readings::plausibleCount(readings::Quantity::fansFitted, stats.member("fan_num"));
    s.fans = readFans(stats, s.fansFitted);

    reading.uptimeElsewhere = readings::number(stats.member("Elapsed"));
    return reading;
}

}  // namespace corvane::monitor::miners
