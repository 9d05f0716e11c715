#include "monitor/miners/reply_end.h"

#include <array>

#include "monitor/miners/byte_scan.h"

namespace corvane::monitor::miners {
namespace {

// Bytes that matter outside strings; the others (digits, letters, commas...)
// only mark that a value has begun, and are passed over in runs.
constexpr std::array<bool, 256> kStructural = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'\0', '\n', ' ', '\t', '\r', '"', '{', '[', '}', ']'}) table[c] = true;
    return table;
}();

bool structural(char c) { return kStructural[static_cast<unsigned char>(c)]; }

}  // namespace

std::size_t ReplyEnd::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!inString_ && !structural(bytes[i])) {
            started_ = true;
            while (i + 1 < bytes.size() && !structural(bytes[i + 1])) ++i;
            continue;
        }
        const char c = bytes[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
                continue;
            }
            // Straight to the string's next quote or backslash. A raw newline
            // or NUL inside a string is malformed but does not end the value;
            // the repair step decides what to make of it.
            i = scan::findQuoteOrBackslash(bytes, i);
            if (i == bytes.size()) break;
            if (bytes[i] == '"') {
                inString_ = false;
            } else {
                escaped_ = true;
            }
            continue;
        }
        switch (c) {
            case '\0':
                // Inside an unfinished value a NUL is stray padding (the
                // repair drops it), not the end.
                if (depth_ == 0) return i;
                break;
            case '\n':
                if (started_ && depth_ == 0) return i;
                break;
            case ' ':
            case '\t':
            case '\r':
                break;
            case '"':
                started_ = true;
                inString_ = true;
                break;
            case '{':
            case '[':
                started_ = true;
                opened_ = true;
                ++depth_;
                break;
            case '}':
            case ']':
                started_ = true;
                // Extra closing brackets are garbage; they must not make
                // every later newline count as nested.
                if (depth_ > 0) --depth_;
                break;
            default:
                started_ = true;
                break;
        }
    }
    return npos;
}

}  // namespace corvane::monitor::miners
