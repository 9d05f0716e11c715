#include "monitor/miners/repair.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace corvane::monitor::miners {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string copies as they are: printable ASCII but the quote and the backslash.
bool isPlainInString(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// Length of the letters starting at `at`.
std::size_t wordLength(std::string_view s, std::size_t at) {
    std::size_t end = at;
    while (end < s.size() && isAlpha(s[end])) ++end;
    return end - at;
}

// Whether `word` is one of the ways C libraries print a non-finite double.
bool isNonFiniteWord(std::string_view word) {
    const auto is = [word](std::string_view lower) {
        return std::equal(word.begin(), word.end(), lower.begin(), lower.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    };
    return is("nan") || is("inf") || is("infinity");
}

class Repairer {
public:
    Repairer(std::string_view in, std::string& out) : in_(in), out_(out) {
        out_.clear();
        out_.reserve(in.size() + 16);
    }

    void run() {
        while (at_ < in_.size()) {
            if (inString_) {
                stringByte();
            } else {
                structureByte();
            }
        }
        if (severalAtTop_) {
            out_.insert(out_.begin(), '[');
            out_.push_back(']');
        }
    }

private:
    void emitSignificant(char c) {
        lastSignificant_ = out_.size();
        out_.push_back(c);
    }

    char lastSignificantChar() const {
        return lastSignificant_ == std::string::npos ? '\0' : out_[lastSignificant_];
    }

    // Runs of plain bytes (most of a reply) are copied whole rather than byte by byte.
    template <bool (*plain)(char)>
    void copyRun() {
        std::size_t end = at_;
        while (end < in_.size() && plain(in_[end])) ++end;
        out_.append(in_.substr(at_, end - at_));
        at_ = end;
    }

    void structureByte() {
        const char c = in_[at_];
        if (isDigit(c)) {
            // A number's digits: significant, but neither "}" nor ",".
            lastSignificant_ = out_.size();
            copyRun<isDigit>();
            return;
        }
        if (c == '\0') {
            ++at_;
            return;
        }
        if (isSpace(c)) {
            out_.push_back(c);
            ++at_;
            return;
        }
        if (c == '"') {
            emitSignificant(c);
            inString_ = true;
            ++at_;
            return;
        }
        if (c == '{' || c == '[') {
            if (c == '{' && lastSignificantChar() == '}') {
                // Merged replies ("}{"): the comma the firmware forgot.
                if (depth_ == 0) severalAtTop_ = true;
                out_.push_back(',');
            }
            ++depth_;
            emitSignificant(c);
            ++at_;
            return;
        }
        if (c == '}' || c == ']') {
            if (lastSignificantChar() == ',') out_.erase(lastSignificant_, 1);
            if (depth_ > 0) --depth_;
            emitSignificant(c);
            ++at_;
            return;
        }
        if ((c == '-' || c == '+') && at_ + 1 < in_.size() && isAlpha(in_[at_ + 1])) {
            const std::size_t length = wordLength(in_, at_ + 1);
            if (isNonFiniteWord(in_.substr(at_ + 1, length))) {
                emitNull();
                at_ += 1 + length;
                return;
            }
        }
        if (isAlpha(c)) {
            const std::size_t length = wordLength(in_, at_);
            const std::string_view word = in_.substr(at_, length);
            if (isNonFiniteWord(word)) {
                emitNull();
            } else {
                lastSignificant_ = out_.size();
                out_.append(word);
            }
            at_ += length;
            return;
        }
        emitSignificant(c);
        ++at_;
    }

    void emitNull() {
        lastSignificant_ = out_.size();
        out_.append("null");
    }

    void stringByte() {
        const auto c = static_cast<unsigned char>(in_[at_]);
        if (c == '"') {
            emitSignificant('"');
            inString_ = false;
            ++at_;
        } else if (c == '\\') {
            escape();
        } else if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out_.append("\\u00");
            out_.push_back(hex[c >> 4]);
            out_.push_back(hex[c & 0xf]);
            ++at_;
        } else if (c < 0x80) {
            copyRun<isPlainInString>();
        } else {
            const text::Decoded d = text::decodeUtf8(in_, at_);
            if (d.valid) {
                out_.append(in_.substr(at_, d.length));
            } else {
                out_.append("\xEF\xBF\xBD");
            }
            at_ += d.length;
        }
    }

    void escape() {
        if (at_ + 1 >= in_.size()) {
            out_.append("\\\\");
            ++at_;
            return;
        }
        const char next = in_[at_ + 1];
        switch (next) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                out_.push_back('\\');
                out_.push_back(next);
                at_ += 2;
                return;
            case '\'':
                out_.push_back('\'');
                at_ += 2;
                return;
            case 'u':
                if (at_ + 5 < in_.size() && isHex(in_[at_ + 2]) && isHex(in_[at_ + 3]) &&
                    isHex(in_[at_ + 4]) && isHex(in_[at_ + 5])) {
                    out_.append(in_.substr(at_, 6));
                    at_ += 6;
                    return;
                }
                break;
            default:
                break;
        }
        // An escape JSON does not know: the backslash stays as a character,
        // and what followed it is read on its own.
        out_.append("\\\\");
        ++at_;
    }

    std::string_view in_;
    std::string& out_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    std::size_t lastSignificant_ = std::string::npos;
    bool inString_ = false;
    bool severalAtTop_ = false;
};

}  // namespace

std::string repairReply(std::string_view bytes) {
    std::string out;
    Repairer(bytes, out).run();
    return out;
}

void repairReply(std::string_view bytes, std::string& out) { Repairer(bytes, out).run(); }

std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace corvane::monitor::miners
