/*
 * Turns the user's text into an inclusive pair of IPv4 addresses, held as integers in host byte
 * order. parseScanRange() picks the parser by the separator it finds; both parsers read addresses
 * with parseIPv4(), check the count in 64 bits against kMaxScanAddresses, and rebuild the normal
 * form with formatIPv4(). A refusal is an Error with a text for the user wrapped around a
 * ScanRangeError code, so callers can tell the reasons apart without reading the text.
 */
#include "monitor/poll/scan_range.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace corvane::monitor::poll {
namespace {

constexpr std::string_view kExamples =
    "um bloco CIDR de IPv4 (como 192.168.1.0/24) ou um intervalo do primeiro ao último endereço "
    "(como 192.168.1.10-192.168.1.80)";

// Short English texts for the codes; the Portuguese explanation comes from the Error wrapped
// around them.
class ScanRangeCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "scan-range"; }
    std::string message(int value) const override {
        switch (static_cast<ScanRangeError>(value)) {
        case ScanRangeError::notARange: return "not a range";
        case ScanRangeError::ipv6: return "IPv6 range";
        case ScanRangeError::reversed: return "reversed span";
        case ScanRangeError::tooLarge: return "too many addresses";
        case ScanRangeError::badPrefix: return "bad prefix";
        }
        // Reached for a number outside the enum, which a std::error_code can hold.
        return "scan range error";
    }
};

Error rangeError(ScanRangeError kind, std::string text) {
    return Error::wrap(text, Error::fromCode(make_error_code(kind), "faixa"));
}

// 131070 -> "131.070", as Brazilian Portuguese groups digits.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in where the digits left are a multiple of three: in 65536 that is at i = 2,
        // giving "65.536". Without i > 0, "254" would start with a dot.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
        out += digits[i];
    }
    return out;
}

Error tooLarge(std::uint64_t count) {
    return rangeError(ScanRangeError::tooLarge,
                      "Faixa grande demais: " + grouped(count) + " endereços; a busca aceita até " +
                          grouped(kMaxScanAddresses) + " (um bloco /16). Divida-a em faixas menores.");
}

Error notARange() {
    return rangeError(ScanRangeError::notARange, "Faixa inválida: use " + std::string(kExamples) + ", com até " +
                                                     grouped(kMaxScanAddresses) + " endereços.");
}

// An IPv6 address has at least two colons, even "::1", while an IPv4 address with a port has one
// and is refused later as no range.
bool looksLikeIPv6(std::string_view text) { return std::ranges::count(text, ':') >= 2; }

Expected<ScanRange> parseBlock(std::string_view address, std::string_view prefixText) {
    std::uint32_t base = 0;
    if (!parseIPv4(address, base)) return fail(notARange());
    unsigned prefix = 0;
    const char* end = prefixText.data() + prefixText.size();
    const auto [ptr, ec] = std::from_chars(prefixText.data(), end, prefix);
    const bool leadingZero = prefixText.size() > 1 && prefixText.front() == '0';
    // ptr != end catches trailing text such as "24x", and ec an empty number, a sign or an
    // overflow. A prefix above 32 has to stop here because the shift below would be invalid.
    if (prefixText.empty() || ec != std::errc() || ptr != end || leadingZero || prefix > 32) {
        return fail(rangeError(ScanRangeError::badPrefix,
                               "Prefixo de rede inválido: use de /16 a /32 depois do endereço (como 192.168.1.0/24); "
                               "a busca aceita até " + grouped(kMaxScanAddresses) + " endereços."));
    }
    // 64 bits because a /0 has 4294967296 addresses, one more than 32 bits can hold.
    const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
    // The limit applies to usable hosts: a /16 has 65534 and passes, a /15 has 131070 and is
    // refused.
    const std::uint64_t usable = prefix >= 31 ? size : size - 2;
    if (usable > kMaxScanAddresses) return fail(tooLarge(usable));

    const std::uint32_t network = prefix == 0 ? 0 : base & ~static_cast<std::uint32_t>(size - 1);
    ScanRange range;
    range.first = network;
    range.last = static_cast<std::uint32_t>(network + size - 1);
    if (prefix < 31) {
        ++range.first;
        --range.last;
    }
    range.text = formatIPv4(network) + "/" + std::to_string(prefix);
    return range;
}

Expected<ScanRange> parseSpan(std::string_view firstText, std::string_view lastText) {
    ScanRange range;
    if (!parseIPv4(text::trimSpace(firstText), range.first) || !parseIPv4(text::trimSpace(lastText), range.last)) {
        return fail(notARange());
    }
    // Must come before the subtraction below, which would wrap for a reversed pair.
    if (range.last < range.first) {
        return fail(rangeError(ScanRangeError::reversed,
                               "Faixa invertida: " + formatIPv4(range.first) + " vem depois de " +
                                   formatIPv4(range.last) + "; escreva primeiro o endereço menor (" +
                                   formatIPv4(range.last) + "-" + formatIPv4(range.first) + ")."));
    }
    const std::uint64_t count = std::uint64_t{range.last} - range.first + 1;
    if (count > kMaxScanAddresses) return fail(tooLarge(count));
    range.text = formatIPv4(range.first) + "-" + formatIPv4(range.last);
    return range;
}

}  // namespace

std::error_code make_error_code(ScanRangeError e) {
    // A single object for the whole program, since error codes compare their categories by
    // address.
    static const ScanRangeCategory category;
    return {static_cast<int>(e), category};
}

// Consumes text from the front, one number per round. address is written just on success, so after
// a failure the caller's value is unchanged.
bool parseIPv4(std::string_view text, std::uint32_t& address) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // "0" alone is fine but "01" is not. The limit of three digits also keeps the number small
        // enough for from_chars to succeed.
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return false;
        unsigned octet = 0;
        std::from_chars(text.data(), text.data() + digits, octet);
        if (octet > 255) return false;
        value = value << 8 | octet;
        text.remove_prefix(digits);
    }
    // Refuses leftovers such as a fifth part or a trailing space.
    if (!text.empty()) return false;
    address = value;
    return true;
}

std::string formatIPv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

Expected<ScanRange> parseScanRange(std::string_view text) {
    text = text::trimSpace(text);
    // Tested first, because "fe80::/64" also has a slash and would otherwise be called an invalid
    // range instead of an unsupported one.
    if (looksLikeIPv6(text)) {
        return fail(rangeError(ScanRangeError::ipv6,
                               "Faixa IPv6 não suportada: a busca aceita só IPv4, em " + std::string(kExamples) + "."));
    }
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        return parseBlock(text.substr(0, slash), text.substr(slash + 1));
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        return parseSpan(text.substr(0, dash), text.substr(dash + 1));
    }
    // A single address without a separator ends here too; it has to be written as a /32 or as a
    // span.
    return fail(notARange());
}

}  // namespace corvane::monitor::poll
