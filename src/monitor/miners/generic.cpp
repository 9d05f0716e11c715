// Any other cgminer-compatible miner: what `summary`, `pools` and `devs`
// give in cgminer's own names. A device's "Temperature" is its own sensor,
// taken as the chips' (cgminer reads it from the ASIC or its die).
#include "monitor/miners/family_parsers.h"
#include "monitor/miners/readings.h"
#include "monitor/miners/reply_fields.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;

std::optional<int> deviceIndex(const json& dev) {
    for (const std::string_view key : {"ASC", "PGA", "GPU", "ID"}) {
        if (const auto n = readings::count(readings::member(dev, key)); n && *n <= 1000) return static_cast<int>(*n);
    }
    return std::nullopt;
}

}  // namespace

Expected<FamilyReading> readGeneric(const Replies& replies) {
    const json& summary = fields::firstRecord(replies, "summary", "SUMMARY");
    const auto devs = fields::records(replies, "devs", "DEVS");
    if (summary.is_null() && devs.empty()) return fail(invalidReply("faltam as respostas de summary e devs"));

    FamilyReading reading;
    Snapshot& s = reading.snapshot;
    const json& version = fields::firstRecord(replies, "version", "VERSION");
    s.model = fields::text(readings::member(version, "Type"));
    s.make = fields::makeOfModel(s.model);
    const json* anyReply = fields::reply(replies, "version");
    if (anyReply == nullptr) anyReply = fields::reply(replies, "summary");
    static const json none;
    s.firmware = fields::programVersion(version, anyReply ? *anyReply : none);

    for (const json* dev : devs) {
        const auto index = deviceIndex(*dev);
        if (!index) continue;
        Board board;
        board.index = *index;
        board.hashrate = fields::freshRate(*dev);
        board.temperatureChip = readings::temperature(readings::member(*dev, "Temperature"));
        s.boards.push_back(board);
        if (const auto rpm = readings::fanSpeed(readings::member(*dev, "Fan Speed"))) s.fans.push_back(*rpm);
    }
    // Without a summary the devices' rates add up to the miner's; with one,
    // summary's are the miner's.
    if (summary.is_null()) {
        for (const json* dev : devs) {
            s.hashrate = readings::sum(s.hashrate, fields::freshRate(*dev));
            s.hashrateAverage = readings::sum(s.hashrateAverage, fields::rate(*dev, "av"));
        }
    }
    return reading;
}

}  // namespace corvane::monitor::miners
