// Mends the known malformations of miner API replies so that a strict JSON
// parser reads them. Text only: the meaning of values (numbers sent as
// strings, sentinel temperatures) is left to readings.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::monitor::miners {

// The reply text with, outside strings: NUL bytes dropped (the terminator and
// any padding); a comma put between "}" and "{" of merged objects, and the
// whole wrapped in "[...]" when that leaves several values at the top; commas
// before "}" or "]" dropped; bare nan, inf and infinity (any case, signed)
// replaced by null. Inside strings: escapes JSON lacks ("\'", "\x") kept as
// the character itself or a literal backslash, control characters escaped,
// and bytes that are not UTF-8 replaced by U+FFFD. Anything else is left for
// the parser to refuse. Linear in the size of `bytes`; never fails.
std::string repairReply(std::string_view bytes);
// The same as a view: of `bytes` itself when nothing but NULs at its end
// needed mending (most replies), else of `out`, which then holds the mended
// text and whose memory is reused (the poller repairs a reply every few
// milliseconds).
std::string_view repairReply(std::string_view bytes, std::string& out);

}  // namespace corvane::monitor::miners
