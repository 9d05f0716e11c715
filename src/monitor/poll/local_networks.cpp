/*
 * Reads the machine's IPv4 interfaces from the system and reduces them to CIDR blocks.
 * localNetworks() chains the two steps and passes on a failed read; suggestedRanges() makes no
 * system call and works on whatever list it is given.
 */
#include "monitor/poll/local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "monitor/poll/scan_range.h"
#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {
namespace {

constexpr int kWidestPrefix = 16;

bool linkLocal(std::uint32_t address) { return (address >> 16) == 0xa9fe; }  // 169.254/16

}  // namespace

std::vector<std::string> suggestedRanges(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> ranges;
    for (const InterfaceAddress& item : interfaces) {
        if (!item.up || item.loopback || linkLocal(item.address) || (item.address >> 24) == 127) continue;
        // A mask with holes is no network; its leading ones still are.
        int prefix = std::countl_one(item.netmask);
        if (prefix >= 32) continue;
        prefix = std::max(prefix, kWidestPrefix);
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
        std::string range = formatIPv4(item.address & mask) + "/" + std::to_string(prefix);
        if (std::ranges::find(ranges, range) == ranges.end()) ranges.push_back(std::move(range));
    }
    return ranges;
}

Expected<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(systemFailure(errno, "getifaddrs"));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // getifaddrs may list entries without an address, so the null tests come before the family
        // is read; the casts to sockaddr_in below rely on AF_INET.
        if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress entry;
        // Copied into the entry's own string, because freeifaddrs() releases the names with the
        // list.
        entry.name = item->ifa_name ? item->ifa_name : "";
        entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr);
        entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
        entry.up = (item->ifa_flags & IFF_UP) != 0;
        entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

Expected<std::vector<std::string>> localNetworks() {
    auto interfaces = interfaceAddresses();
    if (!interfaces) return fail(interfaces.error());
    return suggestedRanges(*interfaces);
}

}  // namespace corvane::monitor::poll
