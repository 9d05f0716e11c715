/*
 * Checks the miner client over real loopback TCP: exchange(), which returns a reply or an error,
 * and startExchange(), which hands the same to a callback on an io_context. Most tests script a
 * FakeMiner, run an exchange against it, then compare the bytes or the error text, and often the
 * time taken and the raw request the miner recorded. The tests of failing connections open plain
 * sockets, as they need a port where nothing listens or nothing accepts. Error texts are compared
 * word for word in Portuguese, so rewording one in the client fails here. Time checks leave some
 * slack on both sides of a limit.
 */
#include "monitor/miners/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "fake_miner.h"

namespace corvane::monitor::miners {
namespace {

using testing::FakeMiner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds no end marker of its own: Answer::end adds the NUL or newline, so the client must return
// exactly these bytes.
const std::string kSummary = testing::statusReply(
    "SUMMARY", R"({"Elapsed":5000,"GHS 5s":"14000.5","GHS av":13990.2,"Accepted":100,"Rejected":1})");
// Some firmwares indent their replies: the newlines inside must not end them.
const std::string kIndented = "{\n  \"STATUS\": [\n    {\"STATUS\": \"S\", \"Msg\": \"a\\\"b\\n\"}\n  ],\n  \"id\": 1\n}";

// 1,048,576 bytes, the largest reply the cases below expect the client to accept; one byte more
// must fail.
std::string oneMiB(char fill) { return std::string(std::size_t{1} << 20, fill); }

// A row with a reply is a success and its failure text is not looked at; a row with nullopt must
// fail with exactly that text.
struct ReplyCase {
    const char* name;
    FakeMiner::Answer answer;
    std::optional<std::string> reply;  // expected bytes, or the failure text below
    const char* failure = "";
};

// Asks for end and then without defaults, so that each row spells them out instead of falling back
// on Answer's NUL and close.
FakeMiner::Answer answer(std::string bytes, FakeMiner::End end, FakeMiner::Then then,
                         std::chrono::milliseconds delay = 0ms) {
    FakeMiner::Answer out;
    out.bytes = std::move(bytes);
    out.end = end;
    out.then = then;
    out.delay = delay;
    return out;
}

std::vector<ReplyCase> replyCases() {
    using End = FakeMiner::End;
    using Then = FakeMiner::Then;
    // With End::none the client has only the close or the reset to go by. The two rows that reset
    // after sending bytes differ in those bytes alone: the whole summary counts as a reply, its
    // first 40 characters do not. The row one byte over the limit has no end marker and stays
    // open, so it must fail for its size and not wait for the time-out.
    return {
        {"NUL then close", answer(kSummary, End::nul, Then::close), kSummary},
        {"NUL, kept open", answer(kSummary, End::nul, Then::keepOpen), kSummary},
        {"newline, kept open", answer(kSummary, End::newline, Then::keepOpen), kSummary},
        {"indented, NUL, kept open", answer(kIndented, End::nul, Then::keepOpen), kIndented},
        {"indented, newline, kept open", answer(kIndented, End::newline, Then::keepOpen), kIndented},
        {"close alone", answer(kSummary, End::none, Then::close), kSummary},
        {"whole reply, then reset", answer(kSummary, End::none, Then::reset), kSummary},
        {"slow but within the time-out",
         answer(kSummary, End::nul, Then::keepOpen, 150ms), kSummary},
        {"exactly the limit, then NUL", answer(oneMiB('x'), End::nul, Then::keepOpen), oneMiB('x')},
        {"silent", answer("", End::none, Then::keepOpen), std::nullopt, "tempo esgotado"},
        {"half a reply, kept open",
         answer(kSummary.substr(0, 40), End::none, Then::keepOpen), std::nullopt, "tempo esgotado"},
        {"reset before replying", answer("", End::none, Then::reset), std::nullopt,
         "conexão reiniciada"},
        {"reset in the middle", answer(kSummary.substr(0, 40), End::none, Then::reset),
         std::nullopt, "conexão reiniciada"},
        {"closed without a reply", answer("", End::none, Then::close), std::nullopt,
         "conexão fechada sem resposta"},
        {"over the limit, kept open", answer(oneMiB('x') + "x", End::none, Then::keepOpen),
         std::nullopt, "resposta grande demais"},
        {"2 MiB of garbage, then NUL",
         answer(oneMiB('{') + oneMiB('x'), End::nul, Then::close), std::nullopt,
         "resposta grande demais"},
    };
}

TEST(MinerClient, ReadsEachKindOfReplyEnd) {
    ExchangeOptions options;
    options.connectTimeout = 500ms;
    // Must stay above the 500 ms bound on successful replies below: a client that waited for the
    // time-out on a kept-open connection would take 600 ms and fail that check. It also leaves
    // room for the row that answers after 150 ms.
    options.exchangeTimeout = 600ms;
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        // A new miner for each row, so requests() holds this row's request alone. The responder
        // refers to c, which outlives the miner, as both last until the end of the iteration at
        // least.
        FakeMiner miner([&](const std::string&) { return c.answer; }, "127.0.5.1");
        const auto started = Clock::now();
        const auto result = exchange(Endpoint{miner.address(), miner.port()}, "summary", options);
        const auto took = Clock::now() - started;
        if (c.reply) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(result->size(), c.reply->size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print two replies of up to 1
            // MiB; the size check above gives the first hint.
            EXPECT_TRUE(*result == *c.reply);
            // Kept-open connections end at the reply's end, not at a time-out.
            EXPECT_LT(took, 500ms);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.failure);
            // The string_view makes this compare the characters; two const char* would compare
            // addresses.
            if (std::string_view(c.failure) == "tempo esgotado") {
                // 10 ms under the 600 ms limit, to allow for rounding in timers and clocks.
                EXPECT_GE(took, 590ms);
                EXPECT_LT(took, 1500ms);
            }
        }
        // The miner records a request before it answers, so failed rows have one too. Exactly one
        // shows that the client did not try again after a failure.
        const auto requests = miner.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].raw, R"({"command":"summary"})");
    }
}

TEST(MinerClient, FailsWithoutAMiner) {
    // A port nothing listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port, which getsockname() then writes back
    // into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000502);  // 127.0.5.2
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    const std::uint16_t freePort = ntohs(addr.sin_port);

    struct Case {
        const char* name;
        Endpoint endpoint;
        const char* failure;
        std::errc code;
    };
    // The last two rows must fail on the address itself: a host name is expected to be refused,
    // not looked up, and 300 is beyond the 255 an IPv4 part can hold.
    const Case cases[] = {
        {"nothing listens", {"127.0.5.2", freePort}, "conexão recusada", std::errc::connection_refused},
        {"not an address", {"miner.example", 4028}, "endereço inválido", std::errc::invalid_argument},
        {"IPv4 address out of range", {"192.168.1.300", 4028}, "endereço inválido", std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = exchange(c.endpoint, "summary");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.failure);
        // The code is checked besides the text, since callers can tell failures apart by it
        // whatever the wording.
        EXPECT_TRUE(result.error().is(c.code)) << result.error().code().message();
    }
}

TEST(MinerClient, ConnectTimeOutIsShorterThanTheExchange) {
    // A listener that never accepts and whose queue is full: the kernel
    // drops further connection attempts, so connect() hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000503);  // 127.0.5.3
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> queued;
    // Non-blocking, so that each connect() returns at once, even when its attempt is left hanging.
    // Four are more than a backlog of 0 takes in.
    for (int i = 0; i < 4; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Kept open until the exchange is over: they are what fills the queue.
        queued.push_back(c);
    }
    ::usleep(50 * 1000);

    ExchangeOptions options;
    options.connectTimeout = 300ms;
    // Far above the 1500 ms bound below, so only the 300 ms connect limit can explain a time-out
    // that passes.
    options.exchangeTimeout = 5s;
    const auto started = Clock::now();
    const auto result = exchange(Endpoint{"127.0.5.3", ntohs(addr.sin_port)}, "summary", options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "tempo esgotado");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
    for (const int c : queued) ::close(c);
    ::close(fd);
}

// The exchanges of one loop share a timer for their time limits, which an
// exchange that ended early leaves set: a shorter limit that comes after it
// must still be met, and a longer one must not be lost when the timer goes
// off with nothing to do.
TEST(MinerClient, ExchangesOnOneLoopEachMeetTheirTimeLimit) {
    FakeMiner quick([](const std::string&) { return FakeMiner::Answer{kSummary}; }, "127.0.5.4");
    FakeMiner silent([](const std::string&) { return answer("", FakeMiner::End::none, FakeMiner::Then::keepOpen); },
                     "127.0.5.5");
    // Both limits get the same value, so it makes no difference which of them ends the silent
    // exchange.
    const auto limited = [](std::chrono::milliseconds limit) {
        ExchangeOptions options;
        options.connectTimeout = limit;
        options.exchangeTimeout = limit;
        return options;
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds answered;  // the limit of the exchange that ends at once
        std::chrono::milliseconds silent;    // ...and of the one started after it, which times out
    };
    // In the first row the answered exchange leaves a 1000 ms limit behind, and the silent one
    // must still fail between 190 and 600 ms. In the second the leftover runs out at 200 ms, and
    // the silent one must fail later, between 590 and 1000 ms.
    const Case cases[] = {
        {"a shorter limit after a longer one", 1000ms, 200ms},
        {"a longer limit after a shorter one", 200ms, 600ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new loop for each row, so no timer is carried over from the row before.
        boost::asio::io_context io;
        int pending = 2;
        std::optional<Expected<std::string>> answered;
        std::optional<Expected<std::string>> timedOut;
        Clock::duration took{};
        const auto started = Clock::now();
        auto first = startExchange(io, Endpoint{quick.address(), quick.port()}, "summary", limited(c.answered),
                                   [&](Expected<std::string> reply) {
                                       answered = std::move(reply);
                                       // Whichever callback comes last stops the loop, so
                                       // run_for() does not wait for a timer that is still set.
                                       if (--pending == 0) io.stop();
                                   });
        auto second = startExchange(io, Endpoint{silent.address(), silent.port()}, "summary", limited(c.silent),
                                    [&](Expected<std::string> reply) {
                                        took = Clock::now() - started;
                                        timedOut = std::move(reply);
                                        if (--pending == 0) io.stop();
                                    });
        // Bounds the test when a callback never comes: its optional then stays empty and the
        // assertions below report it.
        io.run_for(5s);
        ASSERT_TRUE(answered.has_value());
        EXPECT_TRUE(answered->has_value());
        ASSERT_TRUE(timedOut.has_value()) << "no time-out within 5 s";
        ASSERT_FALSE(timedOut->has_value());
        EXPECT_EQ(timedOut->error().text(), "tempo esgotado");
        EXPECT_GE(took, c.silent - 10ms);
        EXPECT_LT(took, c.silent + 400ms);
    }
}

TEST(MinerClient, SendsTheCommandAsJson) {
    FakeMiner miner([](const std::string&) { return FakeMiner::Answer{kSummary}; });
    ASSERT_TRUE(exchange(Endpoint{miner.address(), miner.port()}, "summary+pools+stats").has_value());
    ASSERT_TRUE(exchange(Endpoint{miner.address(), miner.port()}, R"(odd"name\)").has_value());
    const auto requests = miner.requests();
    // The order is certain: the second exchange starts only after the first has returned, and a
    // request is recorded before its reply is sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, R"({"command":"summary+pools+stats"})");
    EXPECT_EQ(requests[1].raw, R"({"command":"odd\"name\\"})");
}

}  // namespace
}  // namespace corvane::monitor::miners
