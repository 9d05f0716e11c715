// Addresses as the user types them, device ids, and the list's order.
// Parse only: nothing here connects anywhere.
#include "monitor/fleet/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace corvane::monitor::fleet {
namespace {

// A host name of `length` bytes: labels of 63 letters and a shorter last one.
std::string longName(std::size_t length) {
    // For 253 the loop adds three groups of 63 letters and a dot, 192 bytes, and 61 letters finish
    // the name; for 254 it is 62. Each label stays within 63 bytes, so the total length alone
    // separates the accepted name from the refused one.
    std::string name;
    while (length - name.size() > 64) name += std::string(63, 'a') + ".";
    return name + std::string(length - name.size(), 'b');
}

// Different spellings of one host must end in the same text, because that text becomes part of the
// device id. An IPv4 address mapped into IPv6 therefore turns into plain IPv4, and names lose
// their capitals and final dot.
TEST(MinerAddress, ParsesLiteralsAndNamesIntoTheirCanonicalForm) {
    struct Case {
        std::string input;
        std::optional<HostKind> kind;  // nullopt: refused
        std::string canonical;         // or a piece of the refusal's text
    };
    const std::vector<Case> cases = {
        {"127.0.5.1", HostKind::ipv4, "127.0.5.1"},
        {"  192.168.0.50\t", HostKind::ipv4, "192.168.0.50"},
        {"10.0.0.5", HostKind::ipv4, "10.0.0.5"},
        {"::1", HostKind::ipv6, "::1"},
        {"[::1]", HostKind::ipv6, "::1"},
        {"0:0:0:0:0:0:0:0001", HostKind::ipv6, "::1"},
        {"FE80::A", HostKind::ipv6, "fe80::a"},
        {"::ffff:127.0.5.9", HostKind::ipv4, "127.0.5.9"},
        {"miner-01", HostKind::name, "miner-01"},
        {"S19.Rack2.LOCAL", HostKind::name, "s19.rack2.local"},
        {"antminer.local.", HostKind::name, "antminer.local"},
        {"3com.example", HostKind::name, "3com.example"},
        {std::string(63, 'a') + ".x", HostKind::name, std::string(63, 'a') + ".x"},
        {"", std::nullopt, "informe o endereço"},
        {"   ", std::nullopt, "informe o endereço"},
        {"0.0.0.0", std::nullopt, "endereço inválido para um equipamento"},
        {"0.1.2.3", std::nullopt, "endereço inválido para um equipamento"},
        {"224.0.0.1", std::nullopt, "endereço inválido para um equipamento"},
        {"255.255.255.255", std::nullopt, "endereço inválido para um equipamento"},
        {"::", std::nullopt, "endereço inválido para um equipamento"},
        {"ff02::1", std::nullopt, "endereço inválido para um equipamento"},
        {"fe80::1%eth0", std::nullopt, "interface"},
        {"192.168.0.300", std::nullopt, "não é um IP nem um nome de host"},
        {"010.0.0.1", std::nullopt, "não é um IP nem um nome de host"},
        {"1.2.3", std::nullopt, "não é um IP nem um nome de host"},
        {"[miner]", std::nullopt, "não é um IP nem um nome de host"},
        {"127.0.5.1:4028", std::nullopt, "não é um IP nem um nome de host"},
        {"-miner", std::nullopt, "não é um IP nem um nome de host"},
        {"miner-", std::nullopt, "não é um IP nem um nome de host"},
        {"a..b", std::nullopt, "não é um IP nem um nome de host"},
        {"a b", std::nullopt, "não é um IP nem um nome de host"},
        {"minér", std::nullopt, "não é um IP nem um nome de host"},
        {"miner_1", std::nullopt, "não é um IP nem um nome de host"},
        {"http://miner", std::nullopt, "não é um IP nem um nome de host"},
        {std::string(64, 'a') + ".x", std::nullopt, "não é um IP nem um nome de host"},
        {longName(253), HostKind::name, longName(253)},
        {longName(254), std::nullopt, "não é um IP nem um nome de host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.input + "\"");
        const auto host = parseHost(c.input);
        if (!c.kind) {
            // Stops the test here on a wrong success, since the next line reads an error that
            // exists only after a refusal.
            ASSERT_FALSE(host) << host->text;
            EXPECT_NE(host.error().text().find(c.canonical), std::string::npos) << host.error().text();
            continue;
        }
        ASSERT_TRUE(host) << host.error().text();
        EXPECT_EQ(host->kind, *c.kind);
        EXPECT_EQ(host->text, c.canonical);
    }
}

// An id is the canonical host, a colon and the port, with IPv6 in brackets: "[0::0001]:1" becomes
// "[::1]:1".
TEST(MinerAddress, DeviceIdsRoundTripInAnySpelling) {
    struct Case {
        const char* id;
        const char* canonical;  // nullptr: refused
    };
    // The port is required, in plain digits from 1 to 65535, so 0, 65536 and "+4028" fail.
    // "::1:4028" fails because without brackets the last group cannot be told from a port.
    const Case cases[] = {
        {"127.0.5.1:4028", "127.0.5.1:4028"},
        {"[::1]:4029", "[::1]:4029"},
        {"[0::0001]:1", "[::1]:1"},
        {"Miner.Local:65535", "miner.local:65535"},
        {"127.0.5.1", nullptr},
        {"127.0.5.1:", nullptr},
        {"127.0.5.1:0", nullptr},
        {"127.0.5.1:65536", nullptr},
        {"127.0.5.1:40x", nullptr},
        {"127.0.5.1:+4028", nullptr},
        {"::1:4028", nullptr},
        {"[::1]4028", nullptr},
        {":4028", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto endpoint = parseDeviceId(c.id);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(endpoint);
            continue;
        }
        ASSERT_TRUE(endpoint) << endpoint.error().text();
        EXPECT_EQ(endpoint->id(), c.canonical);
        // Parsing a canonical id must give the same id back, so it can serve as a stable key.
        EXPECT_EQ(parseDeviceId(endpoint->id())->id(), c.canonical);
    }
}

TEST(MinerAddress, ListOrderIsNumericForAddressesThenByPort) {
    std::vector<std::string> ids = {"miner.b:4028", "[::1]:4028",     "127.0.5.10:4028", "127.0.5.9:4029",
                                    "a.miner:4028", "127.0.5.9:4028", "[::0.0.0.2]:1",   "10.0.0.1:4028"};
    // The results are dereferenced unchecked, so each id in the list above has to be valid.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return orderKey(*parseDeviceId(a)) < orderKey(*parseDeviceId(b));
    });
    const std::vector<std::string> expected = {"10.0.0.1:4028", "127.0.5.9:4028", "127.0.5.9:4029",
                                               "127.0.5.10:4028", "[::1]:4028",   "[::2]:1",
                                               "a.miner:4028",   "miner.b:4028"};
    std::vector<std::string> canonical;
    for (const auto& id : ids) canonical.push_back(parseDeviceId(id)->id());
    EXPECT_EQ(canonical, expected);
}

}  // namespace
}  // namespace corvane::monitor::fleet
