// What a simulated miner sends back for one request, as a list of shared
// byte pieces (no copy of cached replies) and the way the exchange ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "miner.h"

namespace corvane::minersim {

struct Piece {
    Bytes data;
    std::size_t length = 0;  // bytes of data sent (a prefix for a cut reply)
    std::size_t repeat = 1;
};

enum class Ending {
    close,     // FIN after the last byte
    keepOpen,  // nothing more, but the connection stays open until the client goes
    reset,     // RST after the last byte
};

struct Output {
    std::vector<Piece> pieces;
    Ending ending = Ending::close;
    bool slow = false;  // one byte a second
    std::chrono::milliseconds delay{0};  // before the first byte
};

// The answer of `miner`, behaving as `behaviour`, to the whole request
// `request`. Counts the reply towards family-switch's turns.
Output respond(Miner& miner, const Behaviour& behaviour, std::string_view request);

constexpr std::size_t garbageSize = 5 * 1024 * 1024;
constexpr std::size_t hugeSize = 50 * 1024 * 1024;
constexpr std::size_t nestedDepth = 100000;

}  // namespace corvane::minersim
