// Unicode-aware text helpers over UTF-8 strings: white-space trimming,
// simple lower-case mapping and simple case folding. Bytes that are not valid
// UTF-8 are never treated as white space and pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

// White space as Unicode defines it: tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t c) noexcept;

// Leading and trailing white space removed; a view into `s`.
std::string_view trimSpace(std::string_view s) noexcept;

// True when nothing is left after trimming. Never changes the value itself.
bool isBlank(std::string_view s) noexcept;

// Each character replaced by its simple lower-case mapping.
std::string toLower(std::string_view s);

// Equality under simple case folding ("Corvane-Monitor" == "corvane-monitor").
bool equalFold(std::string_view a, std::string_view b) noexcept;

// One decoded character. `length` is the number of bytes consumed (at least
// one); `valid` is false for a byte that does not start a well-formed
// sequence, in which case `codePoint` is U+FFFD and `length` is 1.
struct Decoded {
    char32_t codePoint;
    std::size_t length;
    bool valid;
};
Decoded decodeUtf8(std::string_view s, std::size_t at) noexcept;

void appendUtf8(std::string& out, char32_t c);

}  // namespace corvane::text
