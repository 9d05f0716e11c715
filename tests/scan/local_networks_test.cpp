// The ranges the dashboard suggests from the machine's interfaces. The table
// is parse-only (no address in it is ever contacted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/poll/local_networks.h"
#include "monitor/poll/scan_range.h"

namespace corvane::monitor::poll {
namespace {

InterfaceAddress iface(const char* name, const char* address, int prefix, bool up = true, bool loopback = false) {
    InterfaceAddress item;
    item.name = name;
    EXPECT_TRUE(parseIPv4(address, item.address));
    // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined. For 24 the shift
    // is 8 and the mask 0xFFFFFF00.
    item.netmask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    item.up = up;
    item.loopback = loopback;
    return item;
}

TEST(LocalNetworksTest, SuggestedRanges) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> interfaces;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"a home network", {iface("eth0", "192.168.1.37", 24)}, {"192.168.1.0/24"}},
        {"loopback, down and link-local give none",
         {iface("lo", "127.0.0.1", 8, true, true), iface("eth1", "10.1.1.5", 24, false),
          iface("eth2", "169.254.10.20", 16), iface("dummy0", "127.3.0.1", 24)},
         {}},
        {"a network wider than /16 suggests the /16 around the machine",
         {iface("eth0", "10.42.7.9", 8), iface("eth1", "172.20.5.5", 12)}, {"10.42.0.0/16", "172.20.0.0/16"}},
        {"a /16 stays as it is", {iface("eth0", "172.16.99.1", 16)}, {"172.16.0.0/16"}},
        {"a /32 holds only this machine; a /31 holds its peer too",
         {iface("tun0", "10.8.0.6", 32), iface("ptp0", "10.9.0.1", 31)}, {"10.9.0.0/31"}},
        {"two addresses on one network give it once, in interface order",
         {iface("wlan0", "192.168.0.20", 22), iface("eth0", "10.0.0.2", 24), iface("eth0", "192.168.2.7", 22)},
         {"192.168.0.0/22", "10.0.0.0/24"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(suggestedRanges(c.interfaces), c.ranges);
    }
}

// Reads the real interfaces, so it checks properties and not a fixed list; a machine with no
// usable network passes with an empty one.
TEST(LocalNetworksTest, ThisMachineSuggestsScannableRanges) {
    const auto networks = localNetworks();
    ASSERT_TRUE(networks.has_value()) << networks.error().text();
    for (const std::string& network : *networks) {
        SCOPED_TRACE(network);
        const auto range = parseScanRange(network);
        ASSERT_TRUE(range.has_value()) << range.error().text();
        EXPECT_EQ(range->text, network);
        EXPECT_NE(range->first >> 24, 127u);
    }
}

}  // namespace
}  // namespace corvane::monitor::poll
