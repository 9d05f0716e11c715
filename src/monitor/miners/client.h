// One exchange with a miner's API: connect, send one command, read the reply
// until its end, close. One request per connection, as the firmwares expect.
// The networking library stays inside client.cpp; the caller's event loop is
// only named here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace corvane::monitor::miners {

struct ExchangeOptions {
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds exchangeTimeout{8000};  // from the start, connect included
    std::size_t maxReplyBytes = 1 << 20;
};

struct Endpoint {
    std::string address;  // IPv4 or IPv6 literal ("fe80::1%eth0" with its zone)
    std::uint16_t port = 4028;
};

// The bytes of the reply, without the byte that ended it (NUL or newline).
// Failures carry a short Portuguese text and a code:
//   "conexão recusada"             connection_refused
//   "tempo esgotado"               timed_out
//   "conexão reiniciada"           connection_reset
//   "endereço inalcançável"        host_unreachable (or the platform's code)
//   "conexão fechada sem resposta" no_message_available (closed before any byte)
//   "resposta grande demais"       message_size
//   "endereço inválido"            invalid_argument (not an address literal)
//   "falha de rede"                the platform's code
using ExchangeDone = std::function<void(Expected<std::string> reply)>;

// An exchange in flight on the caller's event loop.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Closes the connection now; `done` is not called. Only on the loop's thread.
    virtual void abandon() = 0;
};

// Starts sending {"command":"<command>"} to `endpoint` on `io`; `done` runs
// on the loop's thread exactly once unless the exchange is abandoned or the
// loop is stopped for good. The exchanges of one loop share a timer for
// their time limits, which may stay set (keeping io.run() busy) until the
// time of a limit whose exchange has already ended.
std::shared_ptr<Exchange> startExchange(boost::asio::io_context& io, const Endpoint& endpoint,
                                        std::string_view command, const ExchangeOptions& options,
                                        ExchangeDone done);

// Gives the memory of a reply whose bytes are no longer needed to the next
// exchanges started on this thread. A poller of thousands of miners would
// otherwise take and return a block of several KiB per exchange, and the
// allocator paid for each one by sorting all its free lists.
void reuseReplyBuffer(std::string&& bytes);

// The same exchange on an event loop of its own, waiting for the end.
Expected<std::string> exchange(const Endpoint& endpoint, std::string_view command,
                               const ExchangeOptions& options = {});

}  // namespace corvane::monitor::miners
