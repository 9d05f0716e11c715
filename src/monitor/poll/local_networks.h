// The IPv4 networks of this machine's interfaces, offered to the user as
// ranges to scan (never scanned without the user's word).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::monitor::poll {

struct InterfaceAddress {
    std::string name;  // "eth0"
    std::uint32_t address = 0;  // host byte order
    std::uint32_t netmask = 0;
    bool up = false;
    bool loopback = false;
};

// The ranges to suggest for `interfaces`, in their order without repeats,
// as CIDR blocks ("192.168.1.0/24"). Interfaces that are down, loopback,
// link-local (169.254/16), in 127/8 or without a network of their own (/32)
// give none. A network wider than a scan may be (shorter prefix than /16)
// suggests the /16 around the machine's own address: the most a scan takes,
// and where the machine's neighbours most likely are.
std::vector<std::string> suggestedRanges(const std::vector<InterfaceAddress>& interfaces);

// The IPv4 addresses of the machine's interfaces (getifaddrs). Fails with
// the system's code and a Portuguese reason (systemFailure).
Expected<std::vector<InterfaceAddress>> interfaceAddresses();

// suggestedRanges of interfaceAddresses().
Expected<std::vector<std::string>> localNetworks();

}  // namespace corvane::monitor::poll
