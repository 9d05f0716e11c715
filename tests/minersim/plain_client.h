// A deliberately plain miner-API client for the simulator's tests: raw
// bytes over a loopback socket, and how the exchange ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

enum class Ended {
    closed,   // the miner closed the connection (FIN)
    reset,    // the connection was reset (RST)
    open,     // still open when nothing more came for the quiet period
    refused,  // nothing listens there
    failed,   // any other failure
};

struct Exchange {
    std::string bytes;
    Ended ended = Ended::failed;
};

const char* endedName(Ended ended);

struct ExchangeOptions {
    // Silence that ends the wait: short where a test expects the connection
    // to stay open, ample where it expects an ending (slow builds).
    std::chrono::milliseconds quiet{2000};
    std::size_t limit = 64 * 1024 * 1024;  // bytes after which reading stops
    std::chrono::milliseconds pause{0};    // between the parts of the request
};

// Connects to `address`:`port`, sends the request parts (one write each)
// and reads until the miner closes or resets, the quiet period passes, or
// `limit` bytes arrived.
Exchange exchange(const std::string& address, std::uint16_t port, const std::vector<std::string>& parts,
                  const ExchangeOptions& options = {});

inline Exchange exchange(const std::string& address, std::uint16_t port, std::string_view request,
                         const ExchangeOptions& options = {}) {
    return exchange(address, port, std::vector<std::string>{std::string(request)}, options);
}

}  // namespace corvane::testing
