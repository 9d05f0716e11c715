/*
 * Builds the reply tables of several miner firmwares and turns such a table into a responder for
 * FakeMiner. One table is loaded from a JSON fixture, the others are written out here. respondAs()
 * looks a single command up in the table, while a command with a '+' follows the table's joined
 * mode, which may merge the parts' replies, send them in turn, refuse or hang up. The responder
 * owns its table, so changing a Firmware afterwards does not reach a miner already set up.
 */
#include "firmware_replies.h"

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "miner_sim/joined_reply.h"
#include "test_locations.h"

namespace corvane::testing {

namespace {

// Unlike statusReply(), repeats the section as Msg and takes the description, which differs
// between firmwares. The body goes in unescaped and must be one JSON object.
std::string reply(const std::string& section, const std::string& body, const std::string& description) {
    return R"({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11,"Msg":")" + section + R"(","Description":")" +
           description + R"("}],")" + section + R"(":[)" + body + R"(],"id":1})";
}

// The parts of a joined command ("summary+pools").
std::vector<std::string> partsOf(const std::string& command) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        // For "summary+pools" the '+' is found at 7, giving "summary", and the search goes on from
        // 8 and gives "pools". A command without '+' comes back as the only part, and a trailing
        // '+' adds an empty one.
        const auto plus = command.find('+', from);
        parts.push_back(command.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (plus == std::string::npos) return parts;
        from = plus + 1;
    }
}

// One command's reply, or the refusal of a command the firmware lacks.
std::string replyTo(const Firmware& firmware, const std::string& command) {
    const auto it = firmware.replies.find(command);
    // This holds for each part of a joined command too: a missing part gets a refusal in its place
    // and is not left out.
    return it != firmware.replies.end() ? it->second : refusedReply();
}

// The replies of a joined command one after another, each but the last
// followed by a NUL (the answer's own end follows the last).
std::string eachWithNul(const Firmware& firmware, const std::string& command) {
    std::string out;
    for (const std::string& part : partsOf(command)) {
        if (!out.empty()) out += '\0';
        out += replyTo(firmware, part);
    }
    return out;
}

}  // namespace

// The replies of the recorded S9 profile, the one copy of them: an object is
// sent compact, a reply given as bytes as it is but for its own closing NUL,
// which the fake miner adds (and which would cut a joined answer short).
Firmware antminerS9() {
    // Built from the source directory, so the tests find the fixture whatever directory they run
    // in.
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/miners/antminer-s9-bmminer.json",
                     std::ios::binary);
    // With exceptions off, a missing or malformed file gives a discarded value, which is not an
    // object; the check below then returns an empty table, and a miner using it refuses every
    // command.
    const auto profile = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    Firmware f;
    if (!profile.is_object() || !profile.contains("replies")) return f;
    for (const auto& [command, reply] : profile.at("replies").items()) {
        // dump() writes no spaces and puts an object's keys in alphabetical order, so the bytes
        // can differ from the fixture's. A profile that needs exact bytes gives the reply as a
        // string.
        std::string bytes = reply.is_string() ? reply.get<std::string>() : reply.dump();
        while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        f.replies[command] = std::move(bytes);
    }
    return f;
}

Firmware whatsminerM30S() {
    const std::string d = "btminer";
    Firmware f;
    // "summary+pools" gets one refusal for the whole request, so a client has to ask for each
    // command by itself.
    f.joined = Firmware::Joined::refused;
    // The rates belong together: 86,000,000 MHS is 86,000 GHS, the Factory GHS given here, and the
    // one board under devs has about a third of it.
    f.replies["summary"] = reply(
        "SUMMARY", R"({"Elapsed":3600,"MHS av":86000000.0,"MHS 5s":85500000.0,"MHS 1m":85900000.0,"Accepted":500,"Rejected":2,"Temperature":72.5,"Fan Speed In":4200,"Fan Speed Out":4260,"Power":3340,"Factory GHS":86000,"Chip Temp Avg":80.5})", d);
    f.replies["devs"] = reply(
        "DEVS", R"({"ASC":0,"Slot":0,"Enabled":"Y","Status":"Alive","Temperature":70.0,"Chip Temp Avg":80.0,"MHS av":28600000.0,"Effective Chips":156})", d);
    // POOL is 1 for the first pool here, but 0 in cgminer().
    f.replies["pools"] = reply(
        "POOLS", R"({"POOL":1,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Priority":0,"Accepted":500,"Rejected":2,"User":"worker.2","Stratum Active":true})", d);
    // The only reply in this table that names the model.
    f.replies["devdetails"] =
        reply("DEVDETAILS", R"({"DEVDETAILS":0,"Name":"SM","ID":0,"Driver":"bitmicro","Kernel":"","Model":"M30S+.VE40"})", d);
    return f;
}

// Keeps the defaults for joined and unknown commands: the first are answered in the joined form,
// the second refused.
Firmware cgminer() {
    const std::string d = "cgminer 4.11.1";
    Firmware f;
    f.replies["version"] = reply("VERSION", R"({"CGMiner":"4.11.1","API":"3.7"})", d);
    f.replies["summary"] = reply(
        "SUMMARY", R"({"Elapsed":100,"MHS av":1000.0,"MHS 5s":1010.0,"Accepted":5,"Rejected":0,"Hardware Errors":0})", d);
    f.replies["pools"] = reply(
        "POOLS", R"({"POOL":0,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Priority":0,"Accepted":5,"Rejected":0,"User":"worker.3","Stratum Active":true})", d);
    f.replies["devs"] = reply("DEVS", R"({"ASC":0,"Enabled":"Y","Status":"Alive","MHS av":1000.0})", d);
    return f;
}

FakeMiner::Responder respondAs(Firmware firmware) {
    // The table is part of the closure, and FakeMiner copies its responder for each request, so
    // connections served at the same time do not share one.
    return [firmware = std::move(firmware)](const std::string& command) {
        FakeMiner::Answer answer;
        // Tested before the lookup, so a joined command is never searched for as a whole, even if
        // the table had such an entry.
        if (command.find('+') != std::string::npos) {
            switch (firmware.joined) {
                case Firmware::Joined::answered:
                    answer.bytes = joinedReply(partsOf(command),
                                               [&firmware](const std::string& part) { return replyTo(firmware, part); });
                    break;
                case Firmware::Joined::refused:
                    answer.bytes = refusedReply("invalid cmd");
                    break;
                case Firmware::Joined::closed:
                    // With no bytes, no end marker and Answer's default close, the client sees the
                    // connection end without a single byte; the default NUL would have sent one.
                    answer.end = FakeMiner::End::none;
                    break;
                case Firmware::Joined::reset:
                    answer.end = FakeMiner::End::none;
                    // serve() has read the request by the time it asks for an answer, so the reset
                    // comes after the request and not in place of it.
                    answer.then = FakeMiner::Then::reset;
                    break;
                case Firmware::Joined::eachWithNul:
                    // Answer's default NUL follows the last reply, so for two commands the client
                    // receives two replies and two NULs.
                    answer.bytes = eachWithNul(firmware, command);
                    break;
            }
            return answer;
        }
        const auto it = firmware.replies.find(command);
        if (it != firmware.replies.end()) {
            answer.bytes = it->second;
        } else if (firmware.unknown == Firmware::Unknown::closed) {
            // As with joined commands, leaving out the default NUL makes this a close without a
            // reply.
            answer.end = FakeMiner::End::none;
        } else {
            answer.bytes = refusedReply();
        }
        return answer;
    };
}

}  // namespace corvane::testing
