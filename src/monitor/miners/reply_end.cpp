#include "monitor/miners/reply_end.h"

namespace corvane::monitor::miners {

std::size_t ReplyEnd::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
                continue;
            }
            // Straight to the string's next quote or backslash. A raw newline
            // or NUL inside a string is malformed but does not end the value;
            // the repair step decides what to make of it.
            while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\') ++i;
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
