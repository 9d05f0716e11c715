// The address ranges a scan accepts: an IPv4 CIDR block ("192.168.1.0/24")
// or a first-last span ("192.168.1.10-192.168.1.80"), at most 65,536
// addresses. Pure parsing: nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace corvane::monitor::poll {

inline constexpr std::uint64_t kMaxScanAddresses = 65536;

struct ScanRange {
    std::uint32_t first = 0;  // host byte order, both ends included
    std::uint32_t last = 0;
    std::string text;  // normal form: "192.168.1.0/24" (host bits cleared) or "10.0.0.5-10.0.0.9"

    std::uint32_t count() const { return last - first + 1; }
};

// Why a text is not a range, as the code of parseScanRange's Error.
enum class ScanRangeError { notARange = 1, ipv6, reversed, tooLarge, badPrefix };
std::error_code make_error_code(ScanRangeError e);

// The range `text` names (white space around it and around the dash is
// allowed). A block counts its usable hosts: the network and broadcast
// addresses are left out, except in a /31 and a /32. Fails with a
// Portuguese text for the user that says what is accepted, coded with
// ScanRangeError.
Expected<ScanRange> parseScanRange(std::string_view text);

// Strict dotted quad: four decimal numbers of 0..255 without leading zeros
// (which some parsers read as octal).
bool parseIPv4(std::string_view text, std::uint32_t& address);
std::string formatIPv4(std::uint32_t address);

}  // namespace corvane::monitor::poll

template <>
struct std::is_error_code_enum<corvane::monitor::poll::ScanRangeError> : std::true_type {};
