// Where a miner's reply ends in the bytes read so far. Firmwares end a reply
// with a NUL byte, with a newline after the JSON value, or only by closing
// the connection; some keep it open after the reply, so the reader must see
// the end itself instead of waiting for the close.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::monitor::miners {

class ReplyEnd {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Scans the next bytes of the reply (the bytes fed before plus `bytes`
    // form the reply so far). Returns the offset in `bytes` of the byte that
    // ends the reply, or npos: outside strings and brackets, a NUL, or a
    // newline once a top-level value has begun.
    std::size_t feed(std::string_view bytes);

    // Whether the bytes so far hold a top-level object or array whose
    // brackets all closed again (a reply that a reset cut off after its end).
    bool complete() const noexcept { return opened_ && depth_ == 0 && !inString_; }

private:
    std::size_t depth_ = 0;
    bool started_ = false;  // a byte other than white space was seen
    bool opened_ = false;   // a bracket was seen outside strings
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace corvane::monitor::miners
