// Fake miners that answer like a firmware family: one recorded reply per
// command, joined commands answered in the joined form ({"summary": [{...}],
// "pools": [{...}], "id": 1}) or refused, unknown commands refused (or the
// connection closed without a reply).
#pragma once

#include <map>
#include <string>

#include "fake_miner.h"

namespace corvane::testing {

struct Firmware {
    // eachWithNul: the reply of each joined command in turn, each ended by a
    // NUL of its own. reset: the request read, the connection reset.
    enum class Joined { answered, refused, closed, reset, eachWithNul };
    enum class Unknown { refused, closed };
    std::map<std::string, std::string> replies;  // command -> the whole reply
    Joined joined = Joined::answered;
    Unknown unknown = Unknown::refused;
};

// Antminer S9 on bmminer, as tests/fixtures/miners/antminer-s9-bmminer.json
// records it (empty when the file cannot be read): answers joined commands.
Firmware antminerS9();
// Whatsminer M30S: one command per request, no "version"/"stats".
Firmware whatsminerM30S();
// A cgminer miner of no known family.
Firmware cgminer();

FakeMiner::Responder respondAs(Firmware firmware);

}  // namespace corvane::testing
