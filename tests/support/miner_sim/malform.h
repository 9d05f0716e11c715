// The known malformations of miner replies, applied to well-formed reply
// bytes so that the agent's repair can be exercised over a socket.
#pragma once

#include <string>
#include <string_view>

#include "behaviour.h"

namespace corvane::minersim {

// `reply` (compact JSON, as the profile serialises it) rewritten with
// `kind`. Bytes that are not JSON pass through unchanged where the rewrite
// does not apply; it never fails.
std::string malform(std::string_view reply, Malformation kind);

}  // namespace corvane::minersim
