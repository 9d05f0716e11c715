/*
 * Walks UTF-8 text one character at a time and works on the decoded code points. Trimming,
 * lower-casing and folded comparison all advance by the length decodeUtf8 reports, which is at
 * least one even for a bad byte, so their loops always end. Letter case comes from sorted tables,
 * with ASCII answered before any table is searched. Nothing here keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>

#include "common/unicode_case_tables.h"

namespace corvane::text {
namespace {

using unicode_tables::CasePair;

// Binary search, so the table must be sorted by ascending `from`. A character without an entry
// maps to itself.
char32_t lookup(const CasePair* table, std::size_t size, char32_t c) noexcept {
    const CasePair* end = table + size;
    const CasePair* it =
        std::lower_bound(table, end, c, [](const CasePair& p, char32_t v) { return p.from < v; });
    return (it != end && it->from == c) ? it->to : c;
}

char32_t simpleLower(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return lookup(unicode_tables::kSimpleLower, unicode_tables::kSimpleLowerSize, c);
}

// Serves comparison only. It has its own table because folding joins letters that lower-casing
// keeps apart, such as the final and the ordinary Greek small sigma.
char32_t simpleFold(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return lookup(unicode_tables::kSimpleFold, unicode_tables::kSimpleFoldSize, c);
}

// Decodes the last character that ends right before `end`.
Decoded decodeBefore(std::string_view s, std::size_t end) noexcept {
    // A character is at most four bytes; try the longest valid one ending here.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        Decoded d = decodeUtf8(s, end - len);
        // Decoding may stop short of `end` or run past it; only an exact length means the
        // character ends there. For C3 A9, length 1 starts at the continuation byte A9 and fails,
        // and length 2 fits.
        if (d.valid && d.length == len) return d;
    }
    return Decoded{0xFFFD, 1, false};
}

}  // namespace

bool isSpace(char32_t c) noexcept {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

Decoded decodeUtf8(std::string_view s, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1, true};
    const Decoded bad{0xFFFD, 1, false};
    std::size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only start overlong two-byte forms, and F5 upward would exceed U+10FFFF, so
    // none of them is a lead byte. `min` is the smallest code point that needs the given length.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return bad;
    if (at + len > s.size()) return bad;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) return bad;
        // Each continuation byte adds six bits: C3 A9 starts with cp 3 and gives 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 80 has the right shape but yields 0,
    // below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, len, true};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trimSpace(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Decoded d = decodeUtf8(s, begin);
        if (!d.valid || !isSpace(d.codePoint)) break;
        begin += d.length;
    }
    std::size_t end = s.size();
    // For text of white space alone `begin` is already at the end, so this loop does not run and
    // the result is empty.
    while (end > begin) {
        const Decoded d = decodeBefore(s, end);
        if (!d.valid || !isSpace(d.codePoint)) break;
        end -= d.length;
    }
    return s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) noexcept { return trimSpace(s).empty(); }

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decodeUtf8(s, i);
        if (d.valid) {
            appendUtf8(out, simpleLower(d.codePoint));
        } else {
            out.push_back(s[i]);
        }
        i += d.length;
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const Decoded da = decodeUtf8(a, i);
        const Decoded db = decodeUtf8(b, j);
        if (!da.valid || !db.valid) {
            // Every bad byte decodes to U+FFFD, so the raw bytes are compared; otherwise FF and FE
            // would count as equal.
            if (da.valid != db.valid || a[i] != b[j]) return false;
        } else if (da.codePoint != db.codePoint &&
                   simpleFold(da.codePoint) != simpleFold(db.codePoint)) {
            return false;
        }
        i += da.length;
        j += db.length;
    }
    // The loop stops with the shorter string; without this test "ab" would equal "abc".
    return i == a.size() && j == b.size();
}

}  // namespace corvane::text
