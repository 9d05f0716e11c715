// The answer of a miner that takes joined commands ("summary+pools"): one
// object holding each command's reply in a one-element array, in the order
// asked, closed by "id":1 as the firmware's own replies are. The simulator
// and the poller's fake miners build it here, so both answer alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_string.h"

namespace corvane::testing {

// `replyOf(command)` gives one command's whole reply: its own, or the
// firmware's refusal of a command it does not know.
template <class ReplyOf>
std::string joinedReply(const std::vector<std::string>& commands, ReplyOf&& replyOf) {
    std::string out = "{";
    for (const std::string& command : commands) {
        if (out.size() > 1) out += ',';
        json_text::appendQuoted(out, command);
        out += ":[";
        out += replyOf(command);
        out += ']';
    }
    out += ",\"id\":1}";
    return out;
}

}  // namespace corvane::testing
