/*
 * Builds the literal in one pass over the value, appending to the caller's string. ASCII bytes are
 * escaped or copied singly, while bytes from 0x80 up are decoded as whole UTF-8 sequences, so each
 * branch moves the index on by what it consumed.
 */
#include "common/json_string.h"

#include "common/text.h"

namespace corvane::json_text {

void appendQuoted(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + value.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < value.size();) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character below.
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const text::Decoded d = text::decodeUtf8(value, i);
            if (!d.valid) {
                // These three bytes are U+FFFD in UTF-8.
                out.append("\xEF\xBF\xBD");
            } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
                out.append(d.codePoint == 0x2028 ? "\\u2028" : "\\u2029");
            } else {
                out.append(value.substr(i, d.length));
            }
            i += d.length;
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    // The two hex digits are the byte's halves: "<" is 0x3C, giving "3" and "c".
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace corvane::json_text
