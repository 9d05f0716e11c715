// The only file that sees Boost.Asio and Boost.Beast: they cost seconds per
// translation unit to compile.
#include "common/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Listener -------------------------------------------------------------

Expected<Listener> Listener::openLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::fromErrno(err, "listen tcp 127.0.0.1:0"));
    }
    return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() { (void)close(); }

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

Error Listener::close() {
    if (fd_ < 0) return Error::fromErrno(EBADF, "close listener");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::fromErrno(errno, "close listener");
    return {};
}

// ---- Server ---------------------------------------------------------------

namespace {

class Connection;
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kBodyLimit = 1 << 20;

using RequestParser = bhttp::request_parser<bhttp::string_body>;

void limitParser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

// A header the client got wrong earns a last answer; a closed, reset or
// timed-out connection just ends.
bool isMalformed(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Origin form "/path?query", or absolute form "http://host/path?query".
bool splitTarget(Request& req) {
    std::string_view target = req.target;
    if (!target.starts_with('/')) {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        const std::size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    return true;
}

// The request as the handler sees it, taking the body; false when the
// target has neither form.
bool toRequest(bhttp::request<bhttp::string_body>& msg, bool bodyError, Request& req) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!splitTarget(req)) return false;
    for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.bodyError = bodyError;
    return true;
}

}  // namespace

struct Server::Core {
    // Declared before the io_context: connections that die with it still
    // unregister themselves here.
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by m
    bool shuttingDown = false;                                             // guarded by m
    bool running = false;                                                  // guarded by m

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
};

namespace {

// One client connection: a chain of asynchronous steps on the server's
// thread, so at most one step of it runs at a time.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

    ~Connection() {
        std::lock_guard lock(core_.m);
        core_.connections.erase(this);
        core_.cv.notify_all();
    }

    void start() { readHeader(); }

    // Shutdown: a connection that is not in the middle of a request goes now;
    // the others close once their answer is written.
    void closeIfIdle() {
        {
            std::lock_guard lock(core_.m);
            if (active_) return;
        }
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

private:
    // Between requests the connection may wait as long as the client likes;
    // the header time-out starts with the next request's first byte.
    void awaitNextRequest() {
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        stream_.expires_never();
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    beast::bind_front_handler(&Connection::onReadable, shared_from_this()));
    }

    // Readiness can be reported with nothing to read (a late notice of bytes
    // that an earlier read already took); starting the header clock then
    // would drop an idle connection after readHeaderTimeout.
    void onReadable(beast::error_code ec) {
        if (ec) return close();
        char first;
        if (::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return awaitNextRequest();
        }
        readHeader();
    }

    void readHeader() {
        parser_.emplace();
        limitParser(*parser_);
        stream_.expires_after(core_.options.readHeaderTimeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        stream_.expires_never();
        if (ec) {
            if (isMalformed(ec)) {
                Response res;
                plainError(res, 400, "Bad Request");
                return write(std::move(res), false, 11, false);
            }
            return close();
        }
        {
            std::lock_guard lock(core_.m);
            active_ = true;
        }
        if (parser_->is_done()) return dispatch(false);
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Connection::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) { dispatch(static_cast<bool>(ec)); }

    void dispatch(bool bodyError) {
        auto& msg = parser_->get();
        Request req;
        if (!toRequest(msg, bodyError, req)) {
            Response res;
            plainError(res, 400, "Bad Request");
            return write(std::move(res), false, msg.version(), false);
        }

        Response res;
        try {
            core_.handler(req, res);
        } catch (const std::exception&) {
            res = Response{};
            plainError(res, 500, "Internal Server Error");
        }
        // A body we could not read whole leaves the stream at an unknown place.
        const bool keepAlive = msg.keep_alive() && !bodyError;
        write(std::move(res), req.method == "HEAD", msg.version(), keepAlive);
    }

    void write(Response res, bool head, unsigned version, bool keepAlive) {
        bhttp::response_header<> header;
        header.result(static_cast<unsigned>(res.status));
        header.version(version);
        for (const auto& [name, value] : res.headers) header.insert(name, value);
        keepAlive_ = keepAlive;
        if (head) {
            // Same headers as the GET answer, so the same Content-Length.
            headOnly_.emplace(std::move(header));
            headOnly_->content_length(res.body.size());
            headOnly_->keep_alive(keepAlive);
            bhttp::async_write(stream_, *headOnly_,
                               beast::bind_front_handler(&Connection::onWrite, shared_from_this()));
        } else {
            full_.emplace(std::move(header), std::move(res.body));
            full_->prepare_payload();
            full_->keep_alive(keepAlive);
            bhttp::async_write(stream_, *full_, beast::bind_front_handler(&Connection::onWrite, shared_from_this()));
        }
    }

    void onWrite(beast::error_code ec, std::size_t) {
        full_.reset();
        headOnly_.reset();
        bool closing = ec || !keepAlive_;
        {
            std::lock_guard lock(core_.m);
            active_ = false;
            closing = closing || core_.shuttingDown;
        }
        if (closing) return close();
        awaitNextRequest();
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

    Server::Core& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::response<bhttp::string_body>> full_;
    std::optional<bhttp::response<bhttp::empty_body>> headOnly_;
    bool keepAlive_ = false;
    bool active_ = false;  // guarded by core_.m: a request is being answered
};

}  // namespace

void Server::Core::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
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
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(m);
        if (shuttingDown) return;  // the socket closes as it goes out of scope
        conn = std::make_shared<Connection>(*this, std::move(socket));
        connections.emplace(conn.get(), conn);
    }
    asio::post(conn->executor(), [conn] { conn->start(); });
    accept();
}

Expected<std::unique_ptr<Server>> Server::start(const Listener& listener, Handler handler, ServerOptions options) {
    auto core = std::make_shared<Core>();
    core->handler = std::move(handler);
    core->options = options;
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
    const auto deadline = std::chrono::steady_clock::now() + grace;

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
ParsedRequest parseRequest(std::string_view bytes) {
    ParsedRequest out;
    BytesStream stream(bytes);
    beast::flat_buffer buffer;
    RequestParser parser;
    limitParser(parser);
    const auto used = [&] { return bytes.size() - stream.left() - buffer.size(); };

    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
        out.outcome = isMalformed(ec) ? ParsedRequest::Outcome::badRequest : ParsedRequest::Outcome::closed;
        out.used = used();
        return out;
    }
    bool bodyError = false;
    if (!parser.is_done()) {
        bhttp::read(stream, buffer, parser, ec);
        bodyError = static_cast<bool>(ec);
    }
    out.used = used();
    auto& msg = parser.get();
    if (!toRequest(msg, bodyError, out.request)) {
        out.outcome = ParsedRequest::Outcome::badRequest;
        return out;
    }
    out.outcome = ParsedRequest::Outcome::request;
    out.keepAlive = msg.keep_alive() && !bodyError;
    return out;
}

}  // namespace corvane::http
