/*
 * Brings typed addresses and device ids to one canonical form, so that two spellings of a host
 * give the same id and can be compared as text. parseHost tries IPv6, then IPv4, then a host name,
 * and the two address helpers refuse addresses that no single machine has. parseDeviceId splits
 * off the port and sends the rest through parseHost, so an id read back and rebuilt with deviceId
 * comes out canonical. orderKey turns the canonical text back into address bytes for sorting.
 */
#include "monitor/fleet/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text.h"

namespace corvane::monitor::fleet {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

Error invalidHost(std::string_view shown) {
    return Error::message("endereço inválido: \"" + std::string(shown) + "\" não é um IP nem um nome de host");
}

Error unusable(std::string_view shown) {
    return Error::message("endereço inválido para um equipamento: " + std::string(shown));
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Expected<Host> ipv4(const in_addr& address) {
    // s_addr is in network byte order, so b[0] is the first number of the dotted form on any
    // machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    // 0.0.0.0/8 reaches this machine or nothing; 224/4 is multicast; the
    // limited broadcast address is no single machine.
    if (b[0] == 0 || (b[0] >= 224 && b[0] <= 239) || address.s_addr == 0xFFFFFFFFu) return fail(unusable(text));
    return Host{HostKind::ipv4, text};
}

Expected<Host> ipv6(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, b + 12, 4);
        return ipv4(v4);
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    const bool unspecified = std::all_of(b, b + 16, [](unsigned char x) { return x == 0; });
    if (unspecified || b[0] == 0xFF) return fail(unusable(text));
    return Host{HostKind::ipv6, text};
}

}  // namespace

Expected<Host> parseHost(std::string_view input) {
    std::string_view s = text::trimSpace(input);
    if (s.empty()) return fail(Error::message("informe o endereço do equipamento"));
    const bool bracketed = s.size() >= 2 && s.front() == '[' && s.back() == ']';
    if (bracketed) s = s.substr(1, s.size() - 2);
    // inet_pton needs text that ends in NUL, which a string_view does not promise.
    const std::string literal(s);
    if (in6_addr v6{}; ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) return ipv6(v6);
    if (literal.find('%') != std::string::npos) {
        return fail(Error::message("endereço IPv6 com interface (\"%\") não é aceito: " + literal));
    }
    if (bracketed) return fail(invalidHost(input));
    if (in_addr v4{}; ::inet_pton(AF_INET, literal.c_str(), &v4) == 1) return ipv4(v4);

    std::string_view name = s;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxNameLength) return fail(invalidHost(literal));
    std::string_view last;
    // Checks one label per round. Two dots in a row, or a dot at the start, give an empty label
    // and so a refusal.
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
            return fail(invalidHost(literal));
        }
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Dotted IPv4 has already been accepted above, so what ends in digits here is a malformed
    // address or a bare number such as "12345".
    if (isDigits(last)) return fail(invalidHost(literal));
    // Ids are compared byte by byte, so letter case must be settled here. The name has passed the
    // label check and is plain ASCII, which makes the result independent of the locale.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return Host{HostKind::name, std::move(lower)};
}

std::string deviceId(const Host& host, std::uint16_t port) {
    const std::string shown = host.kind == HostKind::ipv6 ? "[" + host.text + "]" : host.text;
    return shown + ":" + std::to_string(port);
}

Expected<Endpoint> parseDeviceId(std::string_view id) {
    // The last colon is the one before the port: "[::1]:4028" splits into "[::1]" and "4028".
    const std::size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) return fail(Error::message("identificador inválido: " + std::string(id)));
    std::string_view hostPart = id.substr(0, colon);
    const std::string_view portPart = id.substr(colon + 1);
    // An IPv6 literal holds colons itself, so it must come in brackets.
    const bool bracketed = hostPart.starts_with('[') && hostPart.ends_with(']');
    if (!bracketed && hostPart.find(':') != std::string_view::npos) {
        return fail(Error::message("identificador inválido: " + std::string(id)));
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
    // Comparing `end` refuses trailing text such as "4028x", which from_chars would otherwise read
    // as 4028. An empty port fails through `ec`.
    if (ec != std::errc() || end != portPart.data() + portPart.size() || port < 1 || port > 65535) {
        return fail(Error::message("identificador inválido: " + std::string(id)));
    }
    auto host = parseHost(hostPart);
    if (!host) return fail(host.error());
    return Endpoint{std::move(*host), static_cast<std::uint16_t>(port)};
}

EndpointOrder orderKey(const Endpoint& endpoint) {
    EndpointOrder key;
    key.port = endpoint.port;
    switch (endpoint.host.kind) {
        case HostKind::ipv4:
            key.kind = 0;
            ::inet_pton(AF_INET, endpoint.host.text.c_str(), key.address.data());
            break;
        case HostKind::ipv6:
            key.kind = 1;
            ::inet_pton(AF_INET6, endpoint.host.text.c_str(), key.address.data());
            break;
        case HostKind::name:
            key.kind = 2;
            key.name = endpoint.host.text;
            break;
    }
    return key;
}

}  // namespace corvane::monitor::fleet
