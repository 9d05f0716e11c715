/*
 * Looks up headers and parameters, decodes query strings and fills in error answers for the HTTP
 * routes. Header names are compared without regard to ASCII case, parameter names exactly. The
 * lookups return views into the request or response, valid only while that object lives unchanged.
 */
#include "common/http/http.h"

namespace corvane::http {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which percentDecode turns into a
// failed decode.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lowerASCII(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

std::string_view RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldASCII(key, name)) return value;
    }
    return {};
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

void Response::setHeader(std::string_view name, std::string_view value) {
    for (auto& [key, old] : headers) {
        if (equalFoldASCII(key, name)) {
            // Replacing the first match in place keeps its position and the spelling of its name.
            old = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string_view Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldASCII(key, name)) return value;
    }
    return {};
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must be there: "%4" fails with 0 + 2 >= 2, while "%41" passes with 2 <
            // 3.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%2F" this is 2 * 16 + 15 = 47, the slash.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        // Decoding comes after splitting, so an escaped separator stays part of the value:
        // "a=1%262&b=3" gives "1&2" for a. A pair without "=" has an empty value.
        const auto key = percentDecode(pair.substr(0, eq), true);
        const auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!key || !value) continue;
        if (*key == name) return *value;
    }
    return std::nullopt;
}

void plainError(Response& res, int status, std::string_view text) {
    res.status = status;
    // A length set for an earlier body would not fit the new text.
    std::erase_if(res.headers, [](const auto& h) { return equalFoldASCII(h.first, "Content-Length"); });
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    // content() prefers sharedBody, so one left in place would hide the error text.
    res.sharedBody.reset();
    res.body.assign(text);
    res.body.push_back('\n');
}

}  // namespace corvane::http
