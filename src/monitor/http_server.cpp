/*
 * Serves HTTP on the loopback address from one io_context, driven by the thread that calls run().
 * listen() binds the port, run() starts accepting, and each connection becomes a Session that
 * reads a request, calls the handler, writes the answer and reads again until one side ends it.
 * The handler runs on that same thread, so a slow one holds up the other connections. A Session
 * has no owner but the asynchronous operation it is waiting for. fetchLoopback() is the client
 * side, with an io_context of its own, and blocks its caller.
 */
#include "monitor/http_server.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvane::monitor::agent_http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Browsers keep idle connections open; this ends the ones they forget.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The 413 answer in onRead() spells this limit out as 64 KiB, so the two change together.
// fetchLoopback() applies both limits to the response it reads as well.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// Pause before accepting again after the process ran out of descriptors, so
// that the failure does not turn into a busy loop.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Beast reports its own timeout in its own category, so it is mapped to ETIMEDOUT by hand. Codes
// of the system category are errno values and pass through, such as EADDRINUSE from bind; the
// rest, such as HTTP parse errors, keep only their text.
Error toError(const beast::error_code& ec, std::string_view what) {
    if (ec == beast::error::timeout) return Error::fromErrno(ETIMEDOUT, what);
    if (ec.category() == boost::system::system_category()) return Error::fromErrno(ec.value(), what);
    return Error::message(std::string(what) + ": " + ec.message());
}

tcp::endpoint loopback(std::uint16_t port) { return {net::ip::address_v4::loopback(), port}; }

using HttpResponse = bhttp::response<bhttp::string_body>;
using HttpRequest = bhttp::request<bhttp::string_body>;

::corvane::http::Request toRequest(const HttpRequest& in) {
    ::corvane::http::Request req;
    req.method = std::string(in.method_string());
    req.target = std::string(in.target());
    const std::string_view target = in.target();
    const std::size_t query = target.find('?');
    // For "/a?x=1" the path is "/a" and rawQuery "x=1". Without a '?' find() gives npos, and
    // substr() then takes the whole target. Nothing is percent-decoded here.
    req.path = std::string(target.substr(0, query));
    if (query != std::string_view::npos) req.rawQuery = std::string(target.substr(query + 1));
    for (const auto& field : in) req.headers.emplace_back(field.name_string(), field.value());
    req.body = in.body();
    return req;
}

HttpResponse toResponse(unsigned version, bool keepAlive, ::corvane::http::Response content, bool head) {
    HttpResponse res{static_cast<bhttp::status>(content.status), version};
    res.set(bhttp::field::server, "corvane-monitor");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // Applied after the defaults, and set() replaces, so a handler can override Cache-Control, for
    // one. Of a name the handler gives twice, the last value stands.
    for (const auto& [name, value] : content.headers) res.set(name, value);
    if (!content.body.empty() && content.header("Content-Type").empty()) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(content.body);
    // Derives Content-Length from the body, so it must come after the body is in place and before
    // a HEAD answer is emptied.
    res.prepare_payload();
    // HEAD announces the length of what GET would send, without sending it.
    if (head) res.body().clear();
    return res;
}

::corvane::http::Response plainText(int status, std::string text) {
    ::corvane::http::Response res;
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = std::move(text);
    return res;
}

// One connection, handling one request at a time. Each asynchronous call binds shared_from_this(),
// which keeps the session alive until its callback; when a callback starts nothing new, the last
// reference goes and the socket closes. The handler is held by reference and belongs to
// Server::Impl.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ::corvane::http::Handler& handler)
        : stream_(std::move(socket)), handler_(handler) {}

    // Separate from the constructor, because shared_from_this() works only once a shared_ptr owns
    // the object.
    void start() { readRequest(); }

private:
    void readRequest() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept, as it
        // may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        // One deadline for the wait and the whole request: it is not extended as bytes arrive.
        stream_.expires_after(kIdleTimeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        // The peer closed between two requests, which is the normal end of a kept-alive
        // connection.
        if (ec == bhttp::error::end_of_stream) return closeSend();
        if (ec == bhttp::error::body_limit) {
            ::corvane::http::Response tooLarge;
            tooLarge.status = 413;
            tooLarge.setHeader("Content-Type", "application/json");
            tooLarge.body = R"json({"error":"corpo da requisição grande demais (máximo de 64 KiB)"})json";
            // Answers as HTTP/1.1 without keep-alive: the rest of the body is still unread, so the
            // next request could not be found in the stream.
            response_ = toResponse(11, false, std::move(tooLarge), false);
            return write();
        }
        if (ec) {
            // A request we cannot parse gets an answer; a dropped or idle
            // connection just ends.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
                response_ = toResponse(11, false, plainText(400, "Requisição inválida.\n"), false);
                write();
            }
            return;
        }
        const HttpRequest& request = parser_->get();
        ::corvane::http::Response answer;
        // Runs to its end before anything else on this thread. A std::exception it lets out leaves
        // ioc.run() and ends Server::run() with an error.
        handler_(toRequest(request), answer);
        response_ = toResponse(request.version(), request.keep_alive(), std::move(answer),
                               request.method() == bhttp::verb::head);
        write();
    }

    void write() {
        stream_.expires_after(kIdleTimeout);
        // async_write() refers to response_ until onWrite(), which is why the response is a member
        // and is not replaced before then.
        bhttp::async_write(stream_, response_, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        if (ec) return;
        // False when the client asked to close or the answer was an error from onRead(); otherwise
        // the same connection waits for its next request.
        if (!response_.keep_alive()) return closeSend();
        readRequest();
    }

    // Shuts down only the sending side, so the peer reads the answer and then the end of the
    // stream. An error here is of no use, as the peer may already be gone.
    void closeSend() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    HttpResponse response_;
    const ::corvane::http::Handler& handler_;
};

}  // namespace

// The io_context comes first because the acceptor and the timer are built on it and must be
// destroyed before it. The callbacks capture `this`, so an Impl must not move; Server holds it by
// pointer.
struct Server::Impl {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
    ::corvane::http::Handler handler;

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Ends the chain of accepts when the acceptor is closed or the operation cancelled;
            // otherwise each completion arranges the next accept, directly or through the timer.
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                retry.expires_after(kAcceptRetryDelay);
                retry.async_wait([this](beast::error_code waited) {
                    // An error here means that the timer was cancelled, not that the delay ran
                    // out.
                    if (!waited) accept();
                });
                return;
            }
            // The temporary pointer may go after this line, since start() has left a reference in
            // the pending read.
            std::make_shared<Session>(std::move(socket), handler)->start();
            accept();
        });
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

// Stops at the first step that fails, and destroying `impl` closes the socket. After success the
// system already queues connections, but none is answered until run().
Expected<std::unique_ptr<Server>> Server::listen(std::uint16_t port, ::corvane::http::Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    const tcp::endpoint endpoint = loopback(port);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    beast::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail(toError(ec, "socket"));
    // Lets a restarted agent take the port over while connections of the
    // previous one linger in TIME_WAIT; a live listener still refuses it.
    impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail(toError(ec, "setsockopt"));
    impl->acceptor.bind(endpoint, ec);
    if (ec) return fail(toError(ec, "bind " + where));
    impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(toError(ec, "listen " + where));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Asks the socket, so listening on port 0 gives the port the system picked. It throws once run()
// has closed the acceptor.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

// May be called from another thread. Sessions in progress are not finished, and a stop before
// run() makes run() return at once, since the io_context stays stopped.
void Server::stop() { impl_->ioc.stop(); }

Error Server::run() {
    Impl& impl = *impl_;
    impl.accept();
    try {
        // Blocks until stop(), as a pending accept or retry timer keeps the io_context busy.
        impl.ioc.run();
    } catch (const std::exception& e) {
        return Error::message(std::string("servidor do painel: ") + e.what());
    }
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return {};
}

// Runs a GET through connect, send and receive, each started by the callback of the one before. A
// response of any status is a success here: a 404 comes back as a FetchResult with 404.
Expected<FetchResult> fetchLoopback(std::uint16_t port, std::string_view path,
                                    std::chrono::milliseconds timeout) {
    net::io_context ioc{1};
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, path, 11};
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(bhttp::field::user_agent, "corvane-monitor");
    request.keep_alive(false);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    beast::error_code result;
    const char* step = "connect";
    // One deadline for the whole exchange.
    stream.expires_after(timeout);
    // The callbacks use the locals by reference, which holds because ioc.run() below returns only
    // when no operation is left.
    stream.async_connect(loopback(port), [&](beast::error_code ec) {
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
            bhttp::async_read(stream, buffer, parser,
                              [&](beast::error_code ec, std::size_t) { result = ec; });
        });
    });
    try {
        ioc.run();
    } catch (const std::exception& e) {
        return fail(Error::message(std::string("127.0.0.1:") + std::to_string(port) + ": " + e.what()));
    }
    if (result) return fail(toError(result, std::string(step) + " 127.0.0.1:" + std::to_string(port)));
    return FetchResult{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace corvane::monitor::agent_http
