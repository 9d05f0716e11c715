/*
 * Checks how addresses are told from names, and how the resolver looks names up, keeps its answers
 * and behaves once stopped. The fixture writes a hosts file and points the resolver to it before a
 * test starts one. Its helper turns the resolver's callback into a plain return value, so the
 * tests read as a sequence of questions and answers.
 */
#include "monitor/poll/resolver.h"

#include <gtest/gtest.h>

#include <future>

#include "test_env.h"

namespace corvane::monitor::poll {
namespace {

using namespace std::chrono_literals;

TEST(AddressLiteral, TellsAddressesFromNames) {
    struct Case {
        const char* host;
        bool literal;
    };
    // The near misses matter most: 300 doesn't fit in an octet, three parts are not a full IPv4
    // address, a zone such as %eth0 is accepted only after an IPv6 address, and brackets belong to
    // URLs, not to the address.
    const Case cases[] = {
        {"127.0.0.1", true},       {"192.168.1.20", true},  {"::1", true},
        {"fe80::1%eth0", true},    {"2001:db8::7", true},   {"192.168.1.300", false},
        {"1.2.3", false},          {"10.0.0.1%eth0", false}, {"miner-01", false},
        {"miner.example", false},  {"", false},             {"[::1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isAddressLiteral(c.host), c.literal);
    }
}

// Names come from a hosts file of the test's own ($CARES_HOSTS) and never
// from DNS: nothing leaves this machine.
class ResolverTest : public testing::IsolatedHomeTest {
protected:
    ResolverTest() {
        hosts_ = tmp() + "/hosts";
        testing::writeFile(hosts_, "127.0.5.7 miner-a.test miner-a\n::1 miner-six.test\n");
        env().set("CARES_HOSTS", hosts_);
    }

    // Returns null when the resolver doesn't start, so callers assert on the pointer before using
    // it. The check here is a non-fatal one because a fatal gtest assertion needs a function
    // returning void.
    std::unique_ptr<Resolver> start(std::chrono::milliseconds cacheFor = 60s) {
        ResolverOptions options;
        options.hostsFileOnly = true;
        options.cacheFor = cacheFor;
        auto resolver = Resolver::start(options);
        EXPECT_TRUE(resolver.has_value());
        return resolver ? std::move(*resolver) : nullptr;
    }

    // The callback fulfils a promise and the caller waits on its future. After 5 s without an
    // answer it returns a failure of its own, so a lost callback fails the test instead of hanging
    // it.
    static Expected<std::string> resolve(Resolver& resolver, const std::string& name) {
        std::promise<Expected<std::string>> answer;
        auto future = answer.get_future();
        resolver.resolve(name, [&answer](Expected<std::string> address) { answer.set_value(std::move(address)); });
        if (future.wait_for(5s) != std::future_status::ready) return fail(Error::message("no answer"));
        return future.get();
    }

    std::string hosts_;
};

TEST_F(ResolverTest, ResolvesNamesOfTheHostsFile) {
    auto resolver = start();
    ASSERT_TRUE(resolver);
    struct Case {
        const char* name;
        const char* address;  // or the failure
        bool found;
    };
    const Case cases[] = {
        {"miner-a.test", "127.0.5.7", true},
        {"miner-a", "127.0.5.7", true},
        {"miner-six.test", "::1", true},
        {"missing.test", "nome não encontrado", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = resolve(*resolver, c.name);
        if (c.found) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, c.address);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.address);
        }
    }
}

TEST_F(ResolverTest, KeepsAnswersForAWhile) {
    struct Case {
        const char* name;
        std::chrono::milliseconds cacheFor;
        const char* afterChange;
    };
    const Case cases[] = {
        {"cached", 60s, "127.0.5.7"},
        {"expired", 0ms, "127.0.5.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the first address, since the previous round left the file with the second one.
        testing::writeFile(hosts_, "127.0.5.7 miner-a.test\n");
        auto resolver = start(c.cacheFor);
        ASSERT_TRUE(resolver);
        // A failed lookup becomes the text "failed", which matches no address and so shows up as
        // an ordinary mismatch.
        ASSERT_EQ(resolve(*resolver, "miner-a.test").value_or("failed"), "127.0.5.7");
        testing::writeFile(hosts_, "127.0.5.8 miner-a.test\n");
        EXPECT_EQ(resolve(*resolver, "miner-a.test").value_or("failed"), c.afterChange);
    }
}

TEST_F(ResolverTest, AnswersAtOnceAfterStop) {
    auto resolver = start();
    ASSERT_TRUE(resolver);
    resolver->stop();
    // The name is in the hosts file, so a failure here is due to the stop and not to an unknown
    // name.
    const auto result = resolve(*resolver, "miner-a.test");
    EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace corvane::monitor::poll
