// Miner replies: any bytes go through decodeReply as one command and as a
// joined one, into a monotonic resource as a poll decodes them, the decoded
// replies through identify and through the parser of every family. Nothing crashes, throws or hangs; a failure is a
// "refused" or "invalid" reply error with a message; every number of a
// snapshot is finite and in its range; what is unknown stays null in the
// JSON, and the JSON is valid UTF-8.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <nlohmann/json.hpp>

#include "monitor/miners/family.h"
#include "monitor/miners/readings.h"
#include "monitor/web/json_reply.h"

namespace {

namespace miners = corvane::monitor::miners;
using nlohmann::json;

[[noreturn]] void failed(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
    if (!ok) failed(what, input);
}

const char* const kCommands[] = {"version", "summary", "stats", "pools", "devs", "devdetails", "fans", "temps"};
const char* const kJoined = "version+summary+stats+pools+devs+devdetails+fans+temps";

void checkFailure(const corvane::Error& error, std::string_view input) {
    check(error.is(miners::ReplyError::refused) || error.is(miners::ReplyError::invalid),
          "a failure that is neither a refusal nor an invalid reply", input);
    check(!error.text().empty(), "a failure without a message", input);
}

void checkDecoded(const miners::Replies& replies, std::string_view command, std::string_view input) {
    check(!replies.empty(), "a decoded reply with no command in it", input);
    for (const auto& [name, reply] : replies) {
        check(command.find(name) != std::string_view::npos, "a reply to a command not asked", input);
        check(reply.is_object() && reply.get_object().contains("STATUS"), "a decoded reply without STATUS", input);
    }
}

void checkReading(const std::optional<double>& value, const json& written, std::string_view input) {
    if (!value) {
        check(written.is_null(), "an unknown reading written as a value", input);
        return;
    }
    check(std::isfinite(*value), "a reading that is not finite", input);
    check(written.is_number(), "a known reading not written as a number", input);
}

void checkTemperature(const std::optional<double>& value, const json& written, std::string_view input) {
    checkReading(value, written, input);
    check(!value || (*value != 0 && *value > -273), "a sentinel temperature taken as a reading", input);
}

void checkRate(const std::optional<double>& value, const json& written, std::string_view input) {
    checkReading(value, written, input);
    check(!value || *value >= 0, "a negative hash rate", input);
}

template <class T>
void checkCount(const std::optional<T>& value, const json& written, std::string_view input) {
    check(value.has_value() != written.is_null(), "a count whose null does not match", input);
    check(!value || *value >= 0, "a negative count", input);
}

void checkSnapshot(const miners::Snapshot& s, std::string_view input) {
    // As the API writes it; a strict reader refuses text that is not UTF-8.
    json out = json::parse(corvane::monitor::web::jsonText(toJson(s)), nullptr, false);
    check(!out.is_discarded(), "the snapshot's JSON does not read back", input);

    checkRate(s.hashrate, out["hashrate"], input);
    checkRate(s.hashrateAverage, out["hashrateAverage"], input);
    checkRate(s.hashrateExpected, out["hashrateExpected"], input);
    checkTemperature(s.temperatureChip, out["temperatureChip"], input);
    checkTemperature(s.temperatureBoard, out["temperatureBoard"], input);
    checkReading(s.uptimeSeconds, out["uptimeSeconds"], input);
    checkReading(s.powerWatts, out["powerWatts"], input);
    check(!s.powerWatts || *s.powerWatts > 0, "power of 0 W or less taken as a reading", input);
    checkCount(s.accepted, out["accepted"], input);
    checkCount(s.rejected, out["rejected"], input);
    checkCount(s.hardwareErrors, out["hardwareErrors"], input);

    check(out["fans"].size() == s.fans.size(), "fans lost in the JSON", input);
    // A fitted fan that stands still is listed at 0 rpm (the fan alert counts
    // it); anything below 0 or beyond a physical speed is not a reading.
    const auto& fanRange = corvane::monitor::miners::readings::plausibleRange(corvane::monitor::miners::readings::Quantity::fanSpeed);
    for (const double rpm : s.fans) {
        check(std::isfinite(rpm) && rpm >= fanRange.lowest && rpm <= fanRange.highest,
              "a fan speed that is no reading listed", input);
    }

    check(out["boards"].size() == s.boards.size(), "boards lost in the JSON", input);
    for (std::size_t i = 0; i < s.boards.size(); ++i) {
        const miners::Board& b = s.boards[i];
        const json& written = out["boards"][i];
        checkRate(b.hashrate, written["hashrate"], input);
        checkTemperature(b.temperatureChip, written["temperatureChip"], input);
        checkTemperature(b.temperatureBoard, written["temperatureBoard"], input);
        checkCount(b.chips, written["chips"], input);
        check(b.index >= 0, "a negative board index", input);
    }
    for (const miners::Pool& p : s.pools) {
        check(!p.url.empty(), "a pool without a URL", input);
        check(p.accepted >= 0 && p.rejected >= 0, "a pool with negative shares", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Declared before the replies, which it must outlive.
    boost::json::monotonic_resource memory;
    const boost::json::storage_ptr storage(&memory);
    miners::Replies replies;
    try {
        if (auto joined = miners::decodeReply(kJoined, input, storage)) {
            checkDecoded(*joined, kJoined, input);
            replies = std::move(*joined);
        } else {
            checkFailure(joined.error(), input);
        }
        // The same bytes as the reply to each command alone, where the
        // joined form did not answer it: every parser sees them.
        if (auto single = miners::decodeReply("summary", input, storage)) {
            checkDecoded(*single, "summary", input);
            const boost::json::value& reply = single->begin()->second;
            for (const char* command : kCommands) replies.emplace(command, reply);
        } else {
            checkFailure(single.error(), input);
        }

        const miners::Family family = miners::identify(replies);
        check(replies.empty() == (family == miners::Family::unknown), "identification of replies gone wrong", input);

        for (const miners::Family f : {miners::Family::antminer, miners::Family::braiins, miners::Family::whatsminer,
                                       miners::Family::avalon, miners::Family::other}) {
            const auto snapshot = miners::parseSnapshot(f, replies);
            if (snapshot) {
                checkSnapshot(*snapshot, input);
            } else {
                checkFailure(snapshot.error(), input);
                check(snapshot.error().text().find("erro interno") == std::string::npos,
                      "a parser threw (caught at the interface)", input);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        failed("an exception crossed the interface", input);
    }
    return 0;
}
