// The HTTP/1.1 server of the installer and the agent, on a loopback listener.
// The HTTP library stays inside http_server.cpp; callers see only this,
// listener.h and http.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"
#include "common/http/listener.h"

namespace corvane::http {

// Fills the answer to a request the server refuses or fails by itself,
// without the handler: 400 (malformed or ambiguously framed), 408 (body too
// slow), 413 (body too large), 431 (header too large) and 500 (the handler
// threw). `res` arrives with `status` set.
using ErrorResponder = std::function<void(int status, Response& res)>;

// Looks at a request's head before any of its body is read: an answer to
// send instead of reading on (the connection closes after it), or nullopt to
// go on. The handler still sees the whole request afterwards.
using HeadCheck = std::function<std::optional<Response>(const RequestHead& head)>;

struct ServerOptions {
    // From the connection's start, or from the first byte of a later request
    // on it, until its header is complete; then the connection just closes.
    std::chrono::milliseconds readHeaderTimeout{5000};
    // From the header's end until the body is complete; then 408 and the
    // connection closes. nullopt: no limit.
    std::optional<std::chrono::milliseconds> readBodyTimeout{};
    // One request, head and body together, from its first byte: a client
    // that trickles both within their own limits still has to finish by
    // then. Over it: the connection closes while the header arrives, 408
    // while the body does. nullopt: no limit beyond the two above.
    std::optional<std::chrono::milliseconds> requestTimeout{};
    // How long a kept-alive connection waits for its next request's first
    // byte before it is closed. nullopt: no limit.
    std::optional<std::chrono::milliseconds> idleTimeout{};
    // For writing one answer; a client that does not take it in time loses
    // the connection. nullopt: no limit.
    std::optional<std::chrono::milliseconds> writeTimeout{};
    // How long an answer's write may go without the client taking a single
    // byte before the connection closes. nullopt: only writeTimeout.
    std::optional<std::chrono::milliseconds> writeStallTimeout{};
    // The request line and header fields; over it: 431.
    std::size_t headerLimit = 1 << 20;
    // A body over it is refused with 413 before the handler runs.
    std::size_t bodyLimit = 1 << 20;
    // Connections open at once. One more makes room by closing one that has
    // been answered and is closing, or else the one stalled longest: waiting
    // for a request (its header still arriving, or idle between requests)
    // since it began to wait, reading a body since its last bytes came, or
    // writing an answer its client has taken nothing of for a second or
    // more. A connection accepted less than 250 ms ago that is still waiting
    // for its first request goes only after all of those. Only when every
    // connection has an answer still flowing is the new one closed
    // unanswered. nullopt: no limit.
    std::optional<std::size_t> maxConnections{};
    // Empty: plain-text answers with the status's reason phrase. Whatever it
    // fills, the server adds "Content-Security-Policy: default-src 'none'" and
    // "X-Content-Type-Options: nosniff" where it set neither.
    ErrorResponder errorResponder{};
    // Empty: every head is read on. Besides it, the server itself refuses
    // with 400 a head with Host, Origin or Content-Type more than once, or an
    // absolute-form target whose host is not the Host field's.
    HeadCheck headCheck{};
};

// What the server makes of `bytes` as the next request on a connection whose
// client sends nothing more: the server's own parser, limits and checks (the
// head check included), without a socket (for the fuzzer and tests).
struct ParsedRequest {
    enum class Outcome {
        request,  // goes to the handler (a body cut off sets bodyError)
        refused,  // answered with `status` without the handler; the connection closes
        closed,   // no answer: the connection just ends
    };
    Outcome outcome = Outcome::closed;
    int status = 0;          // for Outcome::refused
    Request request;         // for Outcome::request
    bool keepAlive = false;  // the connection would wait for another request
    std::size_t used = 0;    // bytes of `bytes` this request took; the next one starts there
};
ParsedRequest parseRequest(std::string_view bytes, const ServerOptions& options = {});

class Server {
public:
    // Serves connections accepted on (a duplicate of) the listener's socket,
    // answering each request through `handler`, on one thread of its own. HEAD
    // requests are answered with the headers of the handler's answer only.
    // Every request's head passes options.headCheck first.
    static Expected<std::unique_ptr<Server>> start(const Listener& listener, Handler handler,
                                                   ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, closes the connections that wait for a request, and
    // waits up to `grace` for requests in progress; what still runs then is
    // abandoned and reported as a time-out error.
    Error shutdown(std::chrono::milliseconds grace);

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// A GET of `path` from 127.0.0.1:`port` on a connection of its own, all
// within `timeout`: how a program asks whether a copy of itself already
// serves a port. A refused connection gives an error that
// is(std::errc::connection_refused); running out of time one that
// is(std::errc::timed_out).
struct FetchResult {
    unsigned status = 0;
    std::string body;
};
Expected<FetchResult> fetchLoopback(std::uint16_t port, std::string_view path, std::chrono::milliseconds timeout);

}  // namespace corvane::http
