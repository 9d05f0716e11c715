/*
 * Checks the text and the figures a user may give a device. checkLabel walks the text one code
 * point at a time through nextCodePoint, stops at the first malformed sequence or control
 * character, and compares the count with the limit at the end. An empty text passes.
 */
#include "monitor/fleet/device_limits.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::monitor::fleet {
namespace {

// The code point at `at` (advanced past it), or nullopt for a sequence that
// is not valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut off).
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t min = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // `at` must be inside the text on entry. It moves only on success, so a failed call leaves it
    // at the bad sequence.
    if (s.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(s[at + i]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at += length;
    return cp;
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Error checkLabel(std::string_view text, std::size_t maxChars, std::string_view what) {
    const std::string subject = "o " + std::string(what) + " do equipamento";
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto cp = nextCodePoint(text, at);
        if (!cp) return Error::message(subject + " não é um texto UTF-8 válido");
        if (isControl(*cp)) return Error::message(subject + " não pode ter caracteres de controle");
        // Counts code points: "é" as one code point takes two bytes but counts once, and a
        // separate combining accent counts on its own.
        ++chars;
    }
    if (chars > maxChars) {
        return Error::message(subject + " pode ter no máximo " + std::to_string(maxChars) + " caracteres");
    }
    return {};
}

bool acceptsNominal(double value, double max) { return std::isfinite(value) && value > 0 && value <= max; }

}  // namespace corvane::monitor::fleet
