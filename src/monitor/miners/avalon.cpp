// Avalon (Canaan's cgminer): each machine on the controller is one
// "MM ID<n>" string in `stats`, a run of `Name[value]` fields such as
// "Temp[31] TMax[78] Fan1[4275] GHSavg[184007.00] MGHS[61.2 61.5 61.3]".
// Temp is the intake air, not a board, so the board temperature stays
// unknown; per board there are MGHS (GH/s) and MTmax (hottest chip).
#include <map>

#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;
using Fields = std::map<std::string, std::string, std::less<>>;

// The `Name[value]` fields of one MM ID string; words without brackets are
// skipped, and an unclosed bracket ends the reading.
Fields bracketFields(std::string_view text) {
    Fields fields;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t open = text.find_first_of("[ ", at);
        if (open == std::string_view::npos) break;
        if (text[open] == ' ') {
            at = open;
            continue;
        }
        const std::size_t close = text.find(']', open);
        if (close == std::string_view::npos) break;
        fields.emplace(std::string(text.substr(at, open - at)), std::string(text.substr(open + 1, close - open - 1)));
        at = close + 1;
    }
    return fields;
}

std::optional<double> field(const Fields& fields, std::string_view name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return readings::numberFromText(it->second);
}

// The space-separated numbers of a field ("MGHS[61.2 61.5 61.3]"); a word
// that is not a number stays unknown in its place.
std::vector<std::optional<double>> fieldList(const Fields& fields, std::string_view name) {
    std::vector<std::optional<double>> values;
    const auto it = fields.find(name);
    if (it == fields.end()) return values;
    std::string_view rest = it->second;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        values.push_back(readings::numberFromText(rest.substr(0, end)));
        rest.remove_prefix(end);
    }
    return values;
}

// Every MM ID string of the stats reply, in the order of their numbers.
std::vector<Fields> machines(const Replies& replies) {
    std::map<std::pair<std::size_t, int>, Fields> found;
    std::size_t recordIndex = 0;
    for (const json* record : fields::records(replies, "stats", "STATS")) {
        for (const auto& member : record->get_object()) {
            const std::string_view key = member.key();
            if (!fields::startsWithText(key, "MM ID") || !member.value().is_string()) continue;
            const auto n = readings::numberFromText(key.substr(5));
            if (!n || *n < 0 || *n > 1000) continue;
            found[{recordIndex, static_cast<int>(*n)}] = bracketFields(member.value().get_string());
        }
        ++recordIndex;
    }
    std::vector<Fields> all;
    for (auto& [key, mm] : found) all.push_back(std::move(mm));
    return all;
}

std::optional<double> gigahashes(std::optional<double> value) {
    if (!value) return std::nullopt;
    return readings::hashrate(json(*value), 1e9);
}

void addMachine(const Fields& mm, Snapshot& s) {
    s.hashrate = readings::sum(s.hashrate, gigahashes(field(mm, "GHSspd")));
    s.hashrateAverage = readings::sum(s.hashrateAverage, gigahashes(field(mm, "GHSavg")));
    if (const auto hottest = field(mm, "TMax")) {
        s.temperatureChip = readings::hottest(s.temperatureChip, readings::temperature(*hottest));
    }

    // Each fitted fan has its FanN field: one reading 0 is a stopped fan,
    // listed as the fan alert sees it.
    for (int fan = 1; fan <= 16; ++fan) {
        const auto rpm = field(mm, "Fan" + std::to_string(fan));
        if (!rpm || *rpm < 0) continue;
        s.fans.push_back(*rpm);
        s.fansFitted = s.fansFitted.value_or(0) + 1;
    }

    const auto rates = fieldList(mm, "MGHS");
    const auto hottest = fieldList(mm, "MTmax");
    for (std::size_t i = 0; i < std::max(rates.size(), hottest.size()); ++i) {
        Board board;
        board.index = static_cast<int>(s.boards.size());
        if (i < rates.size()) board.hashrate = gigahashes(rates[i]);
        if (i < hottest.size() && hottest[i]) board.temperatureChip = readings::temperature(*hottest[i]);
        s.boards.push_back(board);
    }

    // PS[] reports the power supply; its last figure is the power drawn, in W.
    const auto supply = fieldList(mm, "PS");
    if (supply.empty()) return;
    // One machine's garbage must not turn the stack's total into garbage.
    if (const auto watts = readings::plausible(readings::Quantity::power, supply.back()); watts && *watts > 0) {
        s.powerWatts = readings::sum(s.powerWatts, watts);
    }
}

}  // namespace

Expected<FamilyReading> readAvalon(const Replies& replies) {
    const std::vector<Fields> all = machines(replies);
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    if (all.empty() && summary.is_null()) return fail(invalidReply("faltam as respostas de stats e summary"));

    FamilyReading reading;
    Snapshot& s = reading.snapshot;
    s.make = "Avalon";
    const json& version = fields::firstRecord(replies, "version", "VERSION");
    s.model = fields::text(readings::member(version, "PROD"));
    if (!s.model) {
        if (const auto model = fields::text(readings::member(version, "MODEL"))) s.model = "Avalon " + *model;
    }
    static const json none;
    const json* versionReply = fields::reply(replies, "version");
    s.firmware = fields::programVersion(version, versionReply ? *versionReply : none);

    // The machines' rates add up to the stack's; summary's stand where
    // they give none.
    for (const Fields& mm : all) addMachine(mm, s);
    if (!all.empty()) reading.uptimeElsewhere = field(all.front(), "Elapsed");
    return reading;
}

}  // namespace corvane::monitor::miners
