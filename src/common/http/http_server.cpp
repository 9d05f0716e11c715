// The only file that sees Boost.Asio and Boost.Beast: they cost seconds per
// translation unit to compile.
#include "common/http/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/http/request_framing.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- Reading a request ------------------------------------------------------
//
// The connection and parseRequest take the same steps with the same parser
// and decide through the same two functions, so that what the fuzzer sees is
// what a client gets.

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

void limitParser(RequestParser& parser, const ServerOptions& options) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
    parser.body_limit(options.bodyLimit);
}

// A header the client got wrong earns a last answer; a closed, reset or
// timed-out connection just ends.
bool isMalformed(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Origin form "/path?query", or absolute form "http://host/path?query".
bool splitTarget(RequestHead& req) {
    std::string_view target = req.target;
    if (!target.starts_with('/')) {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        const std::size_t slash = target.find('/', scheme + 3);
        const std::size_t hostEnd = slash == std::string_view::npos ? target.size() : slash;
        req.authority = std::string(target.substr(scheme + 3, hostEnd - scheme - 3));
        // "http:///x" names no host at all, which no Host field can match.
        if (req.authority.empty()) return false;
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    return true;
}

struct Verdict {
    enum Kind { close, refuse, readBody, serve };
    Kind kind = close;
    int status = 0;  // for refuse
};

// After the header: fills the request but its body. A header that ends the
// connection, or earns a refusal, never reaches the handler.
Verdict afterHeader(const beast::error_code& ec, RequestParser& parser, Request& req) {
    if (ec == bhttp::error::header_limit) return {Verdict::refuse, 431};
    if (ec == bhttp::error::body_limit) return {Verdict::refuse, 413};
    if (ec) return isMalformed(ec) ? Verdict{Verdict::refuse, 400} : Verdict{Verdict::close};
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!splitTarget(req) || !framedByLength(req) || !singleValuedFields(req) || !authorityMatchesHost(req)) {
        return {Verdict::refuse, 400};
    }
    req.contentLength = parser.content_length().value_or(0);
    return parser.is_done() ? Verdict{Verdict::serve} : Verdict{Verdict::readBody};
}

// After the body: a body cut off by the end of the stream still goes to the
// handler, marked, and the connection closes after the answer.
Verdict afterBody(const beast::error_code& ec, bool timedOut, RequestParser& parser, Request& req) {
    if (timedOut) return {Verdict::refuse, 408};
    if (ec && ec != bhttp::error::partial_message) return {Verdict::close};
    req.body = std::move(parser.get().body());
    req.bodyError = static_cast<bool>(ec);
    return {Verdict::serve};
}

// The server's own answers are never pages: nothing in them may run, load
// or be sniffed into something else.
void lockDown(Response& res) {
    if (res.header("Content-Security-Policy").empty()) res.setHeader("Content-Security-Policy", "default-src 'none'");
    if (res.header("X-Content-Type-Options").empty()) res.setHeader("X-Content-Type-Options", "nosniff");
}

Response errorAnswer(const ServerOptions& options, int status) {
    Response res;
    res.status = status;
    if (options.errorResponder) {
        options.errorResponder(status, res);
    } else {
        plainError(res, status, bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
    }
    lockDown(res);
    return res;
}

// The head check's refusal, if any; one that throws refuses with 500.
std::optional<Response> checkHead(const ServerOptions& options, const RequestHead& head) {
    if (!options.headCheck) return std::nullopt;
    std::optional<Response> refusal;
    try {
        refusal = options.headCheck(head);
    } catch (...) {
        return errorAnswer(options, 500);
    }
    if (refusal) lockDown(*refusal);
    return refusal;
}

}  // namespace

// ---- Server ---------------------------------------------------------------

namespace {

class Connection;

// A write its client has taken nothing of for this long makes the
// connection one that may give way to a new one.
constexpr auto kWriteStalled = std::chrono::seconds(1);
// A connection this young that still waits for its first request has not
// had its turn yet: it gives way only after every older candidate.
constexpr auto kFreshConnection = std::chrono::milliseconds(250);

// How long a connection that was answered and is closing keeps reading what
// its client still sends: closing with unread bytes resets the connection,
// which can destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

struct Server::Core {
    // Declared before the io_context: connections that die with it still
    // unregister themselves here.
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by m
    bool shuttingDown = false;                                             // guarded by m
    bool running = false;                                                  // guarded by m
    // Only on the server's thread:
    std::size_t open = 0;               // connections not yet closed
    std::array<char, 16384> discard{};  // what lingering connections read

    Handler handler;
    ServerOptions options;
    // One thread runs every connection: the handlers never block, and on a
    // machine with few cores more threads only take turns with the client
    // (and with each other through strands) and lengthen the slowest answers.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    std::thread thread;

    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    bool makeRoom();
    bool isShuttingDown() {
        std::lock_guard lock(m);
        return shuttingDown;
    }
};

namespace {

// One client connection: a chain of asynchronous steps on the server's
// thread, so at most one step of it runs at a time.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Core& core, tcp::socket socket)
        : core_(core), stream_(std::move(socket)), timer_(stream_.get_executor()), since_(Clock::now()) {}

    // Every step that ends the chain closes first; what the server's stop
    // abandons no longer counts. This may run on the thread that stops it.
    ~Connection() {
        std::lock_guard lock(core_.m);
        core_.connections.erase(this);
        core_.cv.notify_all();
    }

    void start() { readHeader(); }

    // Which connection gives way first when the server is full: the lowest
    // rank, and within it the one stalled longest. nullopt: it must not go
    // (closed already, or an answer still flowing to its client).
    struct Yield {
        int rank;
        Clock::time_point since;
    };
    std::optional<Yield> yieldRank(Clock::time_point now) const {
        switch (phase_) {
            case Phase::lingering: return Yield{0, since_};  // answered: closing it costs nothing
            // A connection that has only just come goes last: under a flood
            // that keeps reopening its connections (each new one making room
            // by closing another), bodies whose bytes keep arriving would
            // otherwise count as fresher than a client accepted a moment
            // earlier, and push it out before its request is even read.
            case Phase::waiting:
                if (!answered_ && now - since_ < kFreshConnection) return Yield{2, since_};
                return Yield{1, since_};
            case Phase::body: return Yield{1, since_};
            case Phase::writing:
                if (now - since_ >= kWriteStalled) return Yield{1, since_};
                return std::nullopt;
            case Phase::closed: return std::nullopt;
        }
        return std::nullopt;
    }

    // Shutdown: a connection that is not in the middle of a request goes now;
    // the others close once their answer is written.
    void closeIfIdle() {
        if (phase_ == Phase::waiting || phase_ == Phase::lingering) close();
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

private:
    // `since_` is, by phase: when it began waiting for a request; when the
    // body or the answer last moved; min() while lingering.
    enum class Phase { waiting, body, writing, lingering, closed };
    // What the timer is set for; the stream's own time-out closes the socket,
    // which leaves no way to answer.
    enum class Timing { none, idle, body, write };

    // Between requests the connection may wait up to the idle time-out; the
    // header time-out starts with the next request's first byte.
    void awaitNextRequest() {
        phase_ = Phase::waiting;
        since_ = Clock::now();
        if (buffer_.size() > 0) return readHeader();
        stream_.expires_never();
        if (core_.options.idleTimeout) startTimer(Timing::idle, *core_.options.idleTimeout);
        waitReadable();
    }

    void waitReadable() {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    beast::bind_front_handler(&Connection::onReadable, shared_from_this()));
    }

    // Readiness can be reported with nothing to read (a late notice of bytes
    // that an earlier read already took); starting the header clock then
    // would drop an idle connection after readHeaderTimeout.
    void onReadable(beast::error_code ec) {
        if (ec || phase_ == Phase::closed) return close();
        char first;
        if (::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return waitReadable();
        }
        stopTimer();
        readHeader();
    }

    void readHeader() {
        parser_.emplace();
        limitParser(*parser_, core_.options);
        request_ = Request{};
        requestDeadline_.reset();
        auto limit = core_.options.readHeaderTimeout;
        if (core_.options.requestTimeout) {
            requestDeadline_ = Clock::now() + *core_.options.requestTimeout;
            limit = std::min(limit, *core_.options.requestTimeout);
        }
        stream_.expires_after(limit);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        if (phase_ == Phase::closed) return;
        stream_.expires_never();
        const Verdict verdict = afterHeader(ec, *parser_, request_);
        if (verdict.kind == Verdict::close) return close();
        if (verdict.kind == Verdict::refuse) return refuse(verdict.status);
        if (auto refusal = checkHead(core_.options, request_)) {
            const bool head = request_.method == "HEAD";
            return write(std::move(*refusal), head, parser_->get().version(), false);
        }
        if (verdict.kind == Verdict::serve) return serve();
        phase_ = Phase::body;
        since_ = Clock::now();
        std::optional<std::chrono::milliseconds> limit = core_.options.readBodyTimeout;
        if (requestDeadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*requestDeadline_ - Clock::now());
            limit = std::max(std::chrono::milliseconds(0), limit ? std::min(*limit, left) : left);
        }
        if (limit) startTimer(Timing::body, *limit);
        readBody();
    }

    // A piece at a time, so that a body still arriving shows when it last moved.
    void readBody() {
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               beast::bind_front_handler(&Connection::onBodyPiece, shared_from_this()));
    }

    void onBodyPiece(beast::error_code ec, std::size_t) {
        if (phase_ == Phase::closed) return;
        if (ec || bodyTimedOut_ || parser_->is_done()) return onBody(ec);
        since_ = Clock::now();
        readBody();
    }

    void onBody(beast::error_code ec) {
        const bool timedOut = bodyTimedOut_;
        stopTimer();
        const Verdict verdict = afterBody(ec, timedOut, *parser_, request_);
        if (verdict.kind == Verdict::close) return close();
        if (verdict.kind == Verdict::refuse) return refuse(verdict.status);
        serve();
    }

    void serve() {
        Response res;
        try {
            core_.handler(request_, res);
        } catch (...) {
            res = errorAnswer(core_.options, 500);
        }
        const auto& msg = parser_->get();
        // A body we could not read whole leaves the stream at an unknown place.
        const bool keepAlive = msg.keep_alive() && !request_.bodyError;
        const bool head = request_.method == "HEAD";
        request_ = Request{};  // its body need not wait with the connection
        write(std::move(res), head, msg.version(), keepAlive);
    }

    // What follows a refused request is not read as another one.
    void refuse(int status) { write(errorAnswer(core_.options, status), false, 11, false); }

    // The header goes out as bytes of its own and the body straight from the
    // answer's string, which a shared answer does not copy.
    void write(Response res, bool head, unsigned version, bool keepAlive) {
        phase_ = Phase::writing;
        answered_ = true;
        since_ = Clock::now();
        keepAlive_ = keepAlive;
        if (res.sharedBody) {
            body_ = std::move(res.sharedBody);
        } else {
            body_ = std::make_shared<const std::string>(std::move(res.body));
        }
        bhttp::response<bhttp::empty_body> header;
        header.result(static_cast<unsigned>(res.status));
        header.version(version);
        for (const auto& [name, value] : res.headers) header.insert(name, value);
        // A HEAD answer carries the GET answer's Content-Length; 1xx, 204 and
        // 304 answers carry neither a length nor a body.
        const unsigned status = static_cast<unsigned>(res.status);
        if (status / 100 == 1 || status == 204 || status == 304) {
            header.erase(bhttp::field::content_length);
            body_.reset();
        } else {
            header.content_length(body_->size());
        }
        header.keep_alive(keepAlive);
        std::ostringstream text;
        text << header.base();
        head_ = std::move(text).str();
        if (head) body_.reset();
        sent_ = 0;
        writeDeadline_.reset();
        if (core_.options.writeTimeout) writeDeadline_ = Clock::now() + *core_.options.writeTimeout;
        writeSome();
    }

    void writeSome() {
        const std::size_t bodySize = body_ ? body_->size() : 0;
        if (sent_ >= head_.size() + bodySize) return onWrite({});
        std::array<asio::const_buffer, 2> pieces{};
        if (sent_ < head_.size()) pieces[0] = asio::buffer(head_.data() + sent_, head_.size() - sent_);
        const std::size_t bodySent = sent_ > head_.size() ? sent_ - head_.size() : 0;
        if (bodySize > bodySent) pieces[1] = asio::buffer(body_->data() + bodySent, bodySize - bodySent);
        std::optional<Clock::duration> limit;
        if (core_.options.writeStallTimeout) limit = *core_.options.writeStallTimeout;
        if (writeDeadline_) {
            const auto left = std::max(Clock::duration::zero(), *writeDeadline_ - Clock::now());
            limit = limit ? std::min(*limit, left) : left;
        }
        if (limit) startTimer(Timing::write, std::chrono::ceil<std::chrono::milliseconds>(*limit));
        stream_.socket().async_write_some(pieces,
                                          beast::bind_front_handler(&Connection::onWritten, shared_from_this()));
    }

    void onWritten(beast::error_code ec, std::size_t n) {
        stopTimer();
        if (ec || phase_ == Phase::closed) return onWrite(ec ? ec : asio::error::operation_aborted);
        sent_ += n;
        if (n > 0) since_ = Clock::now();
        writeSome();
    }

    void onWrite(beast::error_code ec) {
        stopTimer();
        body_.reset();
        head_.clear();
        if (ec || phase_ == Phase::closed || core_.isShuttingDown()) return close();
        if (!keepAlive_) return linger();
        awaitNextRequest();
    }

    // Sends the end of the stream, then reads and drops what the client still
    // sends until it closes its side or kLinger passes.
    void linger() {
        phase_ = Phase::lingering;
        since_ = Clock::time_point::min();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(core_.discard),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec || self->phase_ == Phase::closed) return self->close();
                                    self->drain();
                                });
    }

    void startTimer(Timing timing, std::chrono::milliseconds after) {
        timing_ = timing;
        const unsigned setting = ++timerSetting_;
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(), setting](beast::error_code ec) {
            // A time-out that fired just as its step ended finds it moved on.
            if (ec || setting != self->timerSetting_ || self->phase_ == Phase::closed) return;
            const Timing timing = std::exchange(self->timing_, Timing::none);
            if (timing == Timing::idle) return self->close();
            // The body read ends with operation_aborted and onBody answers
            // 408; a write ends the same way and the connection closes.
            if (timing == Timing::body) self->bodyTimedOut_ = true;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
    }

    void stopTimer() {
        timing_ = Timing::none;
        ++timerSetting_;
        bodyTimedOut_ = false;
        timer_.cancel();
    }

public:
    void close() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        --core_.open;
        stopTimer();
        body_.reset();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

private:
    Server::Core& core_;
    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request request_;
    std::optional<Clock::time_point> requestDeadline_;
    std::string head_;                         // the answer's header, serialized
    std::shared_ptr<const std::string> body_;  // the answer's body; null for HEAD
    std::size_t sent_ = 0;                     // of head_ then *body_
    std::optional<Clock::time_point> writeDeadline_;
    bool keepAlive_ = false;
    bool answered_ = false;  // an answer began on it: waiting again is idling between requests
    Phase phase_ = Phase::waiting;
    Clock::time_point since_;
    Timing timing_ = Timing::none;
    unsigned timerSetting_ = 0;  // which setting of the timer is current
    bool bodyTimedOut_ = false;
};

}  // namespace

void Server::Core::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

// At the connection limit: closes the connection that gives way first (see
// ServerOptions::maxConnections). False when none may.
bool Server::Core::makeRoom() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(m);
        for (const auto& [raw, weak] : connections) {
            if (auto conn = weak.lock()) live.push_back(std::move(conn));
        }
    }
    const auto now = Clock::now();
    Connection* chosen = nullptr;
    std::optional<Connection::Yield> best;
    for (const auto& conn : live) {
        const auto rank = conn->yieldRank(now);
        if (!rank) continue;
        if (!best || rank->rank < best->rank || (rank->rank == best->rank && rank->since < best->since)) {
            best = rank;
            chosen = conn.get();
        }
    }
    if (!chosen) return false;
    chosen->close();
    return true;
}

void Server::Core::onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors and the like: try again a little later.
        acceptRetry.expires_after(std::chrono::milliseconds(50));
        acceptRetry.async_wait([this](beast::error_code waitError) {
            if (!waitError && acceptor.is_open()) accept();
        });
        return;
    }
    if (options.maxConnections && open >= *options.maxConnections && !makeRoom()) {
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(m);
        if (shuttingDown) return;  // the socket closes as it goes out of scope
        conn = std::make_shared<Connection>(*this, std::move(socket));
        connections.emplace(conn.get(), conn);
    }
    ++open;
    asio::post(conn->executor(), [conn] { conn->start(); });
    accept();
}

Expected<std::unique_ptr<Server>> Server::start(const Listener& listener, Handler handler, ServerOptions options) {
    auto core = std::make_shared<Core>();
    core->handler = std::move(handler);
    core->options = std::move(options);
    const int fd = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno(errno, "dup listener"));
    beast::error_code ec;
    core->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(Error::fromCode(ec, "serve listener"));
    }
    core->accept();

    std::unique_ptr<Server> server(new Server(core));
    try {
        {
            std::lock_guard lock(core->m);
            core->running = true;
        }
        core->thread = std::thread([core] {
            core->ioc.run();
            std::lock_guard lock(core->m);
            core->running = false;
            core->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(core->m);
            core->running = false;
        }
        (void)server->shutdown(std::chrono::milliseconds(0));
        return fail(Error::fromCode(e.code(), "start server thread"));
    }
    return server;
}

Error Server::shutdown(std::chrono::milliseconds grace) {
    const std::shared_ptr<Core> core = std::move(core_);
    if (!core) return {};
    const auto deadline = Clock::now() + grace;

    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(core->m);
        core->shuttingDown = true;
        for (const auto& [raw, weak] : core->connections) {
            if (auto conn = weak.lock()) live.push_back(std::move(conn));
        }
    }
    asio::post(core->acceptor.get_executor(), [raw = core.get()] {
        // The listener's own descriptor shares this socket: shutting it down
        // refuses new connections through both, not only through our copy.
        if (raw->acceptor.is_open()) ::shutdown(raw->acceptor.native_handle(), SHUT_RDWR);
        beast::error_code ec;
        raw->acceptor.close(ec);
        raw->acceptRetry.cancel();
    });
    for (auto& conn : live) {
        asio::post(conn->executor(), [conn] { conn->closeIfIdle(); });
    }
    live.clear();

    bool drained = false;
    {
        std::unique_lock lock(core->m);
        drained = core->cv.wait_until(lock, deadline, [&] { return core->connections.empty(); });
    }
    core->ioc.stop();
    bool threadEnded = false;
    {
        std::unique_lock lock(core->m);
        threadEnded = core->cv.wait_until(lock, deadline, [&] { return !core->running; });
    }
    // A thread still inside a request is left to finish on its own; it keeps
    // the core alive through its own reference.
    if (core->thread.joinable()) {
        if (threadEnded) {
            core->thread.join();
        } else {
            core->thread.detach();
        }
    }
    if (!drained || !threadEnded) {
        return Error::fromErrno(ETIMEDOUT, "server shutdown");
    }
    return {};
}

Server::~Server() { (void)shutdown(std::chrono::milliseconds(0)); }

// ---- Requests without a socket ----------------------------------------------

namespace {

// Yields fixed bytes, then the end of the stream.
class BytesStream {
public:
    explicit BytesStream(std::string_view bytes) : rest_(bytes) {}

    std::size_t left() const { return rest_.size(); }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
        rest_.remove_prefix(n);
        return n;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    std::string_view rest_;
};

}  // namespace

// The steps of Connection, synchronously: read_header then read use the same
// parse loop as their asynchronous forms.
ParsedRequest parseRequest(std::string_view bytes, const ServerOptions& options) {
    ParsedRequest out;
    BytesStream stream(bytes);
    beast::flat_buffer buffer;
    RequestParser parser;
    limitParser(parser, options);
    const auto used = [&] { return bytes.size() - stream.left() - buffer.size(); };
    const auto finish = [&](const Verdict& verdict) {
        out.used = used();
        if (verdict.kind == Verdict::close) {
            out.outcome = ParsedRequest::Outcome::closed;
        } else if (verdict.kind == Verdict::refuse) {
            out.outcome = ParsedRequest::Outcome::refused;
            out.status = verdict.status;
        } else {
            out.outcome = ParsedRequest::Outcome::request;
            out.keepAlive = parser.get().keep_alive() && !out.request.bodyError;
        }
        return out;
    };

    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    const Verdict header = afterHeader(ec, parser, out.request);
    if (header.kind == Verdict::readBody || header.kind == Verdict::serve) {
        if (const auto refusal = checkHead(options, out.request)) {
            out.request.body.clear();
            return finish({Verdict::refuse, refusal->status});
        }
    }
    if (header.kind != Verdict::readBody) return finish(header);
    bhttp::read(stream, buffer, parser, ec);
    return finish(afterBody(ec, false, parser, out.request));
}

// ---- Asking a port on loopback -----------------------------------------------

namespace {

Error fetchError(const beast::error_code& ec, std::string_view what) {
    if (ec == beast::error::timeout) return Error::fromErrno(ETIMEDOUT, what);
    if (ec.category() == boost::system::system_category()) return Error::fromErrno(ec.value(), what);
    return Error::message(std::string(what) + ": " + ec.message());
}

}  // namespace

Expected<FetchResult> fetchLoopback(std::uint16_t port, std::string_view path, std::chrono::milliseconds timeout) {
    constexpr std::uint32_t kHeaderLimit = 16 * 1024;
    constexpr std::uint64_t kBodyLimit = 1024 * 1024;
    const std::string where = "127.0.0.1:" + std::to_string(port);
    asio::io_context ioc{1};
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, path, 11};
    request.set(bhttp::field::host, where);
    request.keep_alive(false);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    beast::error_code result;
    const char* step = "connect";
    // One deadline for the whole exchange.
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            return;
        }
        step = "send";
        bhttp::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            step = "receive";
            bhttp::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
        });
    });
    try {
        ioc.run();
    } catch (const std::exception& e) {
        return fail(Error::message(where + ": " + e.what()));
    }
    if (result) return fail(fetchError(result, std::string(step) + " " + where));
    return FetchResult{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace corvane::http
