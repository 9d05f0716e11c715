// One of the two files of the agent's miner side that see Boost.Asio (with
// fleet/poller.cpp): each costs seconds to compile.
#include "monitor/miners/client.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "monitor/miners/reply_end.h"

namespace corvane::monitor::miners {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFirstRead = 8 * 1024;
constexpr std::size_t kMaxRead = 64 * 1024;

// Reply buffers given back on this thread; a few cover the exchanges that
// end close together, and a large one is not kept.
constexpr std::size_t kSpareBuffers = 16;
constexpr std::size_t kLargestSpare = 64 * 1024;
thread_local std::vector<std::string> spareBuffers;

std::string replyBuffer() {
    if (spareBuffers.empty()) return {};
    std::string buffer = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    buffer.clear();
    return buffer;
}

Error failure(const char* text, std::error_code code) {
    return Error::wrap(text, Error::fromCode(code, ""));
}

Error transportError(const boost::system::error_code& ec) {
    // Asio reports socket failures as errno values.
    const std::error_code code(ec.value(), std::generic_category());
    switch (ec.value()) {
        case ECONNREFUSED:
            return failure("conexão recusada", code);
        case ETIMEDOUT:
            return failure("tempo esgotado", code);
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return failure("conexão reiniciada", code);
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EADDRNOTAVAIL:
            return failure("endereço inalcançável", code);
        default:
            return failure("falha de rede", code);
    }
}

std::string commandJson(std::string_view command) {
    std::string out;
    out.reserve(command.size() + 16);
    out += R"({"command":")";
    for (const char c : command) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\"}";
    return out;
}

class AsioExchange final : public Exchange, public std::enable_shared_from_this<AsioExchange> {
public:
    AsioExchange(asio::io_context& io, std::string_view command, const ExchangeOptions& options, ExchangeDone done)
        : socket_(io), timer_(io), request_(commandJson(command)), options_(options), done_(std::move(done)) {}

    // Reported from the loop like every other outcome, never from inside
    // startExchange().
    void refuse(Error error) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), error = std::move(error)]() mutable {
            if (!self->finished_) self->finish(fail(std::move(error)));
        });
    }

    void start(const tcp::endpoint& endpoint) {
        const auto now = SteadyClock::now();
        deadline_ = now + options_.exchangeTimeout;
        armTimer(std::min(deadline_, now + options_.connectTimeout));
        socket_.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->onConnect(ec);
        });
    }

    void abandon() override {
        if (finished_) return;
        finished_ = true;
        close();
        done_ = nullptr;
    }

private:
    void armTimer(SteadyClock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); });
    }

    void onTimer(const boost::system::error_code& ec) {
        // A wait that fired just before the timer was set again is stale.
        if (ec || finished_ || timer_.expiry() > SteadyClock::now()) return;
        finish(fail(failure("tempo esgotado", std::make_error_code(std::errc::timed_out))));
    }

    void onConnect(const boost::system::error_code& ec) {
        if (finished_) return;
        if (ec) return finish(fail(transportError(ec)));
        armTimer(deadline_);
        asio::async_write(socket_, asio::buffer(request_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->onWrite(ec);
                          });
    }

    void onWrite(const boost::system::error_code& ec) {
        if (finished_) return;
        if (ec) return finish(fail(transportError(ec)));
        reply_ = replyBuffer();
        reply_.reserve(std::min(kFirstRead, options_.maxReplyBytes + 1));
        read();
    }

    void read() {
        // One byte past the limit tells a reply of exactly the limit (whose
        // end byte then follows) from a longer one.
        const std::size_t room = options_.maxReplyBytes + 1 - reply_.size();
        const std::size_t chunk = std::min(room, std::clamp(reply_.size(), kFirstRead, kMaxRead));
        readFrom_ = reply_.size();
        reply_.resize(readFrom_ + chunk);
        socket_.async_read_some(asio::buffer(reply_.data() + readFrom_, reply_.size() - readFrom_),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                    self->onRead(ec, n);
                                });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (finished_) return;
        reply_.resize(readFrom_ + n);
        const std::size_t end = replyEnd_.feed(std::string_view(reply_).substr(readFrom_));
        if (end != ReplyEnd::npos) {
            reply_.resize(readFrom_ + end);
            return finish(std::move(reply_));
        }
        if (reply_.size() > options_.maxReplyBytes) {
            return finish(fail(failure("resposta grande demais", std::make_error_code(std::errc::message_size))));
        }
        if (ec == asio::error::eof) {
            if (reply_.empty()) {
                return finish(fail(
                    failure("conexão fechada sem resposta", std::make_error_code(std::errc::no_message_available))));
            }
            return finish(std::move(reply_));
        }
        if (ec) {
            // A firmware that resets instead of closing after a whole reply
            // still answered.
            if (ec == asio::error::connection_reset && replyEnd_.complete()) return finish(std::move(reply_));
            return finish(fail(transportError(ec)));
        }
        read();
    }

    void close() {
        boost::system::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    void finish(Expected<std::string> result) {
        finished_ = true;
        close();
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(std::move(result));
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string request_;
    std::string reply_;
    std::size_t readFrom_ = 0;
    ReplyEnd replyEnd_;
    ExchangeOptions options_;
    SteadyClock::time_point deadline_;
    ExchangeDone done_;
    bool finished_ = false;
};

}  // namespace

std::shared_ptr<Exchange> startExchange(asio::io_context& io, const Endpoint& endpoint, std::string_view command,
                                        const ExchangeOptions& options, ExchangeDone done) {
    auto exchange = std::make_shared<AsioExchange>(io, command, options, std::move(done));
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(endpoint.address, ec);
    if (ec) {
        exchange->refuse(failure("endereço inválido", std::make_error_code(std::errc::invalid_argument)));
    } else {
        exchange->start(tcp::endpoint(address, endpoint.port));
    }
    return exchange;
}

void reuseReplyBuffer(std::string&& bytes) {
    if (bytes.capacity() > kLargestSpare || spareBuffers.size() >= kSpareBuffers) return;
    if (spareBuffers.capacity() < kSpareBuffers) spareBuffers.reserve(kSpareBuffers);
    spareBuffers.push_back(std::move(bytes));
}

Expected<std::string> exchange(const Endpoint& endpoint, std::string_view command, const ExchangeOptions& options) {
    asio::io_context io{1};
    Expected<std::string> result = fail(Error::message("sem resposta"));
    auto running = startExchange(io, endpoint, command, options,
                                 [&result](Expected<std::string> reply) { result = std::move(reply); });
    io.run();
    return result;
}

}  // namespace corvane::monitor::miners
