// Braiins OS (BOSminer): rates in MH/s in `summary` and `devs`, one record
// per hash board in `devs`, `devdetails` and `temps` (matched by ID), the
// fans in `fans`. It runs on other makers' hardware, which devdetails names.
#include <map>

#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// "Braiins OS+ 0.2.0" from "bosminer-plus-tuner 0.2.0-d360e7ee9" (the
// commit dropped), "Braiins OS 23.03" from "boser-buildroot 23.03-...".
std::optional<std::string> firmwareName(const Replies& replies) {
    const json& version = fields::firstRecord(replies, "version", "VERSION");
    std::optional<std::string> text = fields::text(readings::member(version, "BOSminer"));
    if (!text) text = fields::text(readings::member(version, "BOSer"));
    if (!text) {
        // With neither version field present, the replies' status descriptions are tried; the
        // first one that starts with "BOS" wins and the rest are not looked at.
        for (const auto& [command, reply] : replies) {
            const std::string description = fields::statusDescription(reply);
            if (fields::startsWithText(description, "BOS")) {
                text = description;
                break;
            }
        }
    }
    if (!text) return std::nullopt;
    std::string name = fields::containsText(*text, "plus") ? "Braiins OS+" : "Braiins OS";
    std::size_t at = 0;
    while (at < text->size()) {
        // For the last word find gives npos, which min turns into the text's size; the step past
        // it then ends the loop.
        const std::size_t end = std::min(text->find(' ', at), text->size());
        const std::string_view word = std::string_view(*text).substr(at, end - at);
        if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
            name += ' ';
            // "0.2.0-d360e7ee9" is cut at its first dash to "0.2.0"; a word without a dash is
            // taken whole. If no word starts with a digit, the name stands without a version.
            name += word.substr(0, word.find('-'));
            break;
        }
        at = end + 1;
    }
    return name;
}

std::optional<int> boardId(const json& record) {
    const auto id = readings::count(readings::member(record, "ID"));
    // Checked before the cast, so the number fits an int. Callers skip a record whose ID is
    // rejected here.
    if (!id || *id > 1000) return std::nullopt;
    return static_cast<int>(*id);
}

}  // namespace

// Only summary is required, and only its presence is checked here: its rates are not read. Each
// other reply that is absent just leaves its part of the snapshot unfilled.
Expected<FamilyReading> readBraiins(const Replies& replies) {
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    if (summary.is_null()) return fail(invalidReply("falta a resposta de summary"));

    FamilyReading reading;
    Snapshot& s = reading.snapshot;
    s.firmware = firmwareName(replies);
    const auto details = fields::records(replies, "devdetails", "DEVDETAILS");
    if (!details.empty()) s.model = fields::text(readings::member(*details.front(), "Model"));
    s.make = fields::makeOfModel(s.model);

    // Joins the three lists by ID. A board is created at its first mention, so one list is enough
    // to report it, and the map's order gives the boards by ascending ID whatever order the
    // records came in.
    std::map<int, Board> boards;
    const auto boardAt = [&](int id) -> Board& {
        Board& board = boards[id];
        board.index = id;
        return board;
    };
    for (const json* dev : fields::records(replies, "devs", "DEVS")) {
        const auto id = boardId(*dev);
        if (!id) continue;
        boardAt(*id).hashrate = fields::freshRate(*dev);
        // Nominal rates add up over the boards: three at 30000000 MH/s make 9e13 H/s.
        s.hashrateExpected = readings::sum(s.hashrateExpected,
                                           readings::hashrate(readings::member(*dev, "Nominal MHS"), 1e6));
    }
    for (const json* temps : fields::records(replies, "temps", "TEMPS")) {
        const auto id = boardId(*temps);
        if (!id) continue;
        Board& board = boardAt(*id);
        board.temperatureChip = readings::temperature(readings::member(*temps, "Chip"));
        board.temperatureBoard = readings::temperature(readings::member(*temps, "Board"));
    }
    for (const json* detail : details) {
        const auto id = boardId(*detail);
        if (!id) continue;
        // The board is looked up only once a chip count is accepted, so a record without one adds
        // no empty board.
        if (const auto chips = readings::plausibleCount(readings::Quantity::chips, readings::member(*detail, "Chips"))) {
            boardAt(*id).chips = chips;
        }
    }
    for (auto& [id, board] : boards) s.boards.push_back(board);

    for (const json* fan : fields::records(replies, "fans", "FANS")) {
        // Rejected speeds are dropped, so a place in this list does not identify a fan.
        if (const auto rpm = readings::fanSpeed(readings::member(*fan, "RPM"))) s.fans.push_back(*rpm);
    }
    return reading;
}

}  // namespace corvane::monitor::miners
