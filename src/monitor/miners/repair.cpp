#include "monitor/miners/repair.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "monitor/miners/byte_scan.h"

namespace corvane::monitor::miners {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside strings that are significant (not white space) and change
// nothing: digits, the point of a number, and the separators. A run of them
// ("":13500.25,"") is passed over in one step.
bool isPlainSignificant(char c) { return isDigit(c) || c == '.' || c == ':' || c == ','; }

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

// Bytes that pass unchanged (nearly all of a reply) are not copied one by
// one: they stay pending in the input, from `pending_` to `at_`, and go out
// in one piece when a change or the end comes.
class Repairer {
public:
    Repairer(std::string_view in, std::string& out) : in_(in), out_(out) {
        out_.clear();
        out_.reserve(in.size() + 16);
    }

    // Whether anything needed mending; only then does `out` hold the text.
    bool run() {
        while (at_ < in_.size()) {
            if (inString_) {
                stringByte();
            } else {
                structureByte();
            }
        }
        // Every change flushed the bytes before it, and a change comes after
        // at least one byte: nothing flushed, nothing changed.
        if (pending_ == 0 && !severalAtTop_) return false;
        flush();
        if (severalAtTop_) {
            out_.insert(out_.begin(), '[');
            out_.push_back(']');
        }
        return true;
    }

private:
    // Where the next byte goes in the output, the pending bytes counted.
    std::size_t outputSize() const { return out_.size() + (at_ - pending_); }

    void flush() {
        out_.append(in_.substr(pending_, at_ - pending_));
        pending_ = at_;
    }

    // The next `n` input bytes, left as they are.
    void keep(std::size_t n) { at_ += n; }

    // The next `n` input bytes replaced by `text` (dropped when empty).
    void replace(std::size_t n, std::string_view text) {
        flush();
        out_.append(text);
        at_ += n;
        pending_ = at_;
    }

    void keepSignificant() {
        lastSignificant_ = outputSize();
        keep(1);
    }

    char lastSignificantChar() const {
        if (lastSignificant_ == std::string::npos) return '\0';
        if (lastSignificant_ < out_.size()) return out_[lastSignificant_];
        return in_[pending_ + (lastSignificant_ - out_.size())];
    }

    template <bool (*plain)(char)>
    void keepRun() {
        std::size_t end = at_;
        while (end < in_.size() && plain(in_[end])) ++end;
        at_ = end;
    }

    void structureByte() {
        const char c = in_[at_];
        if (isPlainSignificant(c)) {
            keepRun<isPlainSignificant>();
            // The run's last byte: a "," there is one a "}" may have to drop.
            lastSignificant_ = outputSize() - 1;
            return;
        }
        if (c == '\0') {
            replace(1, {});
            return;
        }
        if (isSpace(c)) {
            keep(1);
            return;
        }
        if (c == '"') {
            keepSignificant();
            inString_ = true;
            return;
        }
        if (c == '{' || c == '[') {
            if (c == '{' && lastSignificantChar() == '}') {
                // Merged replies ("}{"): the comma the firmware forgot.
                if (depth_ == 0) severalAtTop_ = true;
                replace(0, ",");
            }
            ++depth_;
            keepSignificant();
            return;
        }
        if (c == '}' || c == ']') {
            if (lastSignificantChar() == ',') {
                flush();
                out_.erase(lastSignificant_, 1);
            }
            if (depth_ > 0) --depth_;
            keepSignificant();
            return;
        }
        if ((c == '-' || c == '+') && at_ + 1 < in_.size() && isAlpha(in_[at_ + 1])) {
            const std::size_t length = wordLength(in_, at_ + 1);
            if (isNonFiniteWord(in_.substr(at_ + 1, length))) {
                replaceByNull(1 + length);
                return;
            }
        }
        if (isAlpha(c)) {
            const std::size_t length = wordLength(in_, at_);
            if (isNonFiniteWord(in_.substr(at_, length))) {
                replaceByNull(length);
            } else {
                lastSignificant_ = outputSize();
                keep(length);
            }
            return;
        }
        keepSignificant();
    }

    void replaceByNull(std::size_t n) {
        flush();
        lastSignificant_ = out_.size();
        replace(n, "null");
    }

    void stringByte() {
        const auto c = static_cast<unsigned char>(in_[at_]);
        if (c == '"') {
            keepSignificant();
            inString_ = false;
        } else if (c == '\\') {
            escape();
        } else if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            replace(1, std::string_view(escaped, sizeof escaped));
        } else if (c < 0x80) {
            at_ = scan::skipPlainString(in_, at_);
        } else {
            const text::Decoded d = text::decodeUtf8(in_, at_);
            if (d.valid) {
                keep(d.length);
            } else {
                replace(d.length, "\xEF\xBF\xBD");
            }
        }
    }

    void escape() {
        if (at_ + 1 >= in_.size()) {
            replace(1, "\\\\");
            return;
        }
        const char next = in_[at_ + 1];
        switch (next) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                keep(2);
                return;
            case '\'':
                replace(2, "'");
                return;
            case 'u':
                if (at_ + 5 < in_.size() && isHex(in_[at_ + 2]) && isHex(in_[at_ + 3]) &&
                    isHex(in_[at_ + 4]) && isHex(in_[at_ + 5])) {
                    keep(6);
                    return;
                }
                break;
            default:
                break;
        }
        // An escape JSON does not know: the backslash stays as a character,
        // and what followed it is read on its own.
        replace(1, "\\\\");
    }

    std::string_view in_;
    std::string& out_;
    std::size_t at_ = 0;
    std::size_t pending_ = 0;  // the first input byte not yet in `out_`
    std::size_t depth_ = 0;
    std::size_t lastSignificant_ = std::string::npos;  // where in the output
    bool inString_ = false;
    bool severalAtTop_ = false;
};

}  // namespace

std::string repairReply(std::string_view bytes) {
    std::string out;
    return std::string(repairReply(bytes, out));
}

std::string_view repairReply(std::string_view bytes, std::string& out) {
    // The NULs that end a reply are dropped like any other outside strings;
    // left out first, they need no copy of the rest.
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    if (Repairer(bytes, out).run()) return out;
    return bytes;
}

}  // namespace corvane::monitor::miners
