// Miner addresses as the user lists them: a host (IPv4 or IPv6 literal, or a
// host name that the poller resolves) and a TCP port, and the device id
// "host:port" ("[v6]:port") that names a listed miner in the API.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::monitor::fleet {

inline constexpr std::uint16_t kMinerPort = 4028;

enum class HostKind { ipv4, ipv6, name };

struct Host {
    HostKind kind = HostKind::name;
    std::string text;  // canonical: inet_ntop's form, or the name in lower case
};

// The canonical host of what the user typed: white space around it and
// brackets around an IPv6 literal are dropped, an IPv4-mapped IPv6 address
// becomes IPv4, a name loses one final dot. Refused with a Portuguese text:
// addresses no miner can have (unspecified, multicast, broadcast), IPv6 zone
// ids, and names that are not syntactically host names (labels of letters,
// digits and inner hyphens, at most 63 bytes each and 253 in all, the last
// one not all digits, so that "192.168.0.300" is no name).
Expected<Host> parseHost(std::string_view input);

// "host:port", with the IPv6 literal in brackets.
std::string deviceId(const Host& host, std::uint16_t port);

struct Endpoint {
    Host host;
    std::uint16_t port = kMinerPort;
    std::string id() const { return deviceId(host, port); }
};

// The endpoint a device id names (any spelling parseHost accepts, so
// "[::0001]:4028" finds "[::1]:4028"); fails on anything else.
Expected<Endpoint> parseDeviceId(std::string_view id);

// The order of the device list: IPv4 addresses numerically, then IPv6
// addresses numerically, then host names by their bytes; then the port.
struct EndpointOrder {
    int kind = 0;
    std::array<unsigned char, 16> address{};
    std::string name;
    std::uint16_t port = 0;
    auto operator<=>(const EndpointOrder&) const = default;
};
EndpointOrder orderKey(const Endpoint& endpoint);

}  // namespace corvane::monitor::fleet
