// Whatsminer (btminer): the machine's figures in `summary` (MH/s, power,
// the factory rate, fans in and out, chip temperatures), one record per hash
// board in `devs`, the model in `devdetails`.
#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

// "Whatsminer M30S+" from devdetails' "M30S+.VE40": what follows the dot
// is the hardware revision, which the user does not tell machines apart by.
std::optional<std::string> modelName(const Replies& replies) {
    const auto details = fields::records(replies, "devdetails", "DEVDETAILS");
    if (details.empty()) return std::nullopt;
    auto model = fields::text(readings::member(*details.front(), "Model"));
    if (!model) return std::nullopt;
    model = model->substr(0, model->find('.'));
    if (model->empty()) return std::nullopt;
    if (fields::startsWithText(*model, "Whatsminer")) return model;
    return "Whatsminer " + *model;
}

// The firmware writes its version in quotes of its own ("'20200725.18.REL'").
std::optional<std::string> firmwareName(const json& summary) {
    auto version = fields::text(readings::member(summary, "Firmware Version"));
    if (!version) return std::nullopt;
    const auto first = version->find_first_not_of('\'');
    const auto last = version->find_last_not_of('\'');
    if (first == std::string::npos) return std::nullopt;
    return "btminer " + version->substr(first, last - first + 1);
}

// btminer's rates are read minute first, the machine's and its boards'
// alike: the 5 s figure only where no minute's is given.
std::optional<double> minuteFirstRate(const json& record) {
    auto rate = fields::rate(record, "1m");
    if (!rate) rate = fields::rate(record, "5s");
    return rate;
}

}  // namespace

Expected<FamilyReading> readWhatsminer(const Replies& replies) {
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    if (summary.is_null()) return fail(invalidReply("falta a resposta de summary"));

    FamilyReading reading;
    Snapshot& s = reading.snapshot;
    s.make = "Whatsminer";
    s.model = modelName(replies);
    s.firmware = firmwareName(summary);
    reading.summaryRates = SummaryRates::readByFamily;
    s.hashrate = minuteFirstRate(summary);
    s.hashrateAverage = fields::rate(summary, "av");
    s.hashrateExpected = readings::hashrate(readings::member(summary, "Factory GHS"), 1e9);

    std::optional<double> hottestChipMaximum;
    std::optional<double> hottestChipAverage;
    for (const json* dev : fields::records(replies, "devs", "DEVS")) {
        auto index = readings::count(readings::member(*dev, "Slot"));
        if (!index) index = readings::count(readings::member(*dev, "ID"));
        if (!index || *index > 1000) continue;
        Board board;
        board.index = static_cast<int>(*index);
        board.hashrate = minuteFirstRate(*dev);
        board.temperatureChip = readings::temperature(readings::member(*dev, "Chip Temp Max"));
        hottestChipMaximum = readings::hottest(hottestChipMaximum, board.temperatureChip);
        const auto average = readings::temperature(readings::member(*dev, "Chip Temp Avg"));
        hottestChipAverage = readings::hottest(hottestChipAverage, average);
        if (!board.temperatureChip) board.temperatureChip = average;
        board.temperatureBoard = readings::temperature(readings::member(*dev, "Temperature"));
        board.chips = readings::plausibleCount(readings::Quantity::chips, readings::member(*dev, "Effective Chips"));
        s.boards.push_back(board);
    }

    // The hottest chip where the firmware gives maxima, its average where
    // that is all it gives.
    s.temperatureChip = hottestChipMaximum;
    if (!s.temperatureChip) s.temperatureChip = readings::temperature(readings::member(summary, "Chip Temp Max"));
    if (!s.temperatureChip) s.temperatureChip = hottestChipAverage;
    if (!s.temperatureChip) s.temperatureChip = readings::temperature(readings::member(summary, "Chip Temp Avg"));

    for (const std::string_view key : {"Fan Speed In", "Fan Speed Out"}) {
        if (const auto rpm = readings::fanSpeed(readings::member(summary, key))) s.fans.push_back(*rpm);
    }
    // A power supply that does not talk to the controller reads 0 W.
    if (const auto watts = readings::number(readings::member(summary, "Power")); watts && *watts > 0) {
        s.powerWatts = watts;
    }
    // Summary's Temperature stands where no board reports one.
    reading.boardTemperatureElsewhere = readings::temperature(readings::member(summary, "Temperature"));
    return reading;
}

}  // namespace corvane::monitor::miners
