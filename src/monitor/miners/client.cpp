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
#include <map>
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
constexpr std::size_t kSpareBuffers = 64;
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

class AsioExchange;

// The time limits of every exchange on one event loop, behind one timer. With
// a timer of its own each exchange set the loop's timer anew (it was nearly
// always the earliest) and had its wait cancelled twice, a system call and
// two more turns of the loop each time. This timer is set again only when it
// fires or when a limit comes before the time it is set for: a limit whose
// exchange ended before it leaves the timer as it is, and the timer finds
// nothing to do when it fires. No limit is met late.
class Deadlines final : public asio::io_context::service {
public:
    using Entry = std::multimap<SteadyClock::time_point, AsioExchange*>::iterator;

    static asio::io_context::id id;

    explicit Deadlines(asio::io_context& io) : service(io), timer_(io) {}

    Entry add(SteadyClock::time_point at, AsioExchange* exchange) {
        const Entry entry = limits_.emplace(at, exchange);
        if (!armed_ || at < armedAt_) arm(at);
        return entry;
    }

    void remove(Entry entry) { limits_.erase(entry); }

    Entry none() { return limits_.end(); }

private:
    // The loop ends: its waits are dropped without running. The exchanges
    // still take their limits out as they go.
    void shutdown() override { armed_ = false; }

    void arm(SteadyClock::time_point at) {
        armed_ = true;
        armedAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // set again meanwhile, or the loop ends
            armed_ = false;
            expire();
        });
    }

    void expire();

    asio::steady_timer timer_;
    std::multimap<SteadyClock::time_point, AsioExchange*> limits_;
    SteadyClock::time_point armedAt_;
    bool armed_ = false;
};

asio::io_context::id Deadlines::id;

class AsioExchange final : public Exchange, public std::enable_shared_from_this<AsioExchange> {
public:
    AsioExchange(asio::io_context& io, std::string_view command, const ExchangeOptions& options, ExchangeDone done)
        : socket_(io),
          deadlines_(asio::use_service<Deadlines>(io)),
          limit_(deadlines_.none()),
          request_(commandJson(command)),
          options_(options),
          done_(std::move(done)) {}

    ~AsioExchange() override { clearLimit(); }

    // The exchange's time is up (from Deadlines, which has dropped the limit).
    void timedOut() {
        limit_ = deadlines_.none();
        if (finished_) return;
        const auto self = shared_from_this();
        finish(fail(failure("tempo esgotado", std::make_error_code(std::errc::timed_out))));
    }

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
        setLimit(std::min(deadline_, now + options_.connectTimeout));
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
    void setLimit(SteadyClock::time_point at) {
        clearLimit();
        limit_ = deadlines_.add(at, this);
    }

    void clearLimit() {
        if (limit_ == deadlines_.none()) return;
        deadlines_.remove(limit_);
        limit_ = deadlines_.none();
    }

    void onConnect(const boost::system::error_code& ec) {
        if (finished_) return;
        if (ec) return finish(fail(transportError(ec)));
        setLimit(deadline_);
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
        clearLimit();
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
    Deadlines& deadlines_;
    Deadlines::Entry limit_;
    std::string request_;
    std::string reply_;
    std::size_t readFrom_ = 0;
    ReplyEnd replyEnd_;
    ExchangeOptions options_;
    SteadyClock::time_point deadline_;
    ExchangeDone done_;
    bool finished_ = false;
};

void Deadlines::expire() {
    const auto now = SteadyClock::now();
    while (!limits_.empty() && limits_.begin()->first <= now) {
        AsioExchange* exchange = limits_.begin()->second;
        limits_.erase(limits_.begin());
        // May start other exchanges, whose limits come later than now.
        exchange->timedOut();
    }
    if (!limits_.empty()) arm(limits_.begin()->first);
}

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
    // The loop's timer of time limits may still be set: the loop ends with the exchange.
    auto running = startExchange(io, endpoint, command, options, [&result, &io](Expected<std::string> reply) {
        result = std::move(reply);
        io.stop();
    });
    io.run();
    return result;
}

}  // namespace corvane::monitor::miners
