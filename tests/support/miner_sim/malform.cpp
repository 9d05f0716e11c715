/*
 * Damages a well-formed reply in one pass over its bytes, without building a JSON tree. A stack of
 * open containers tells keys from values and says which member a value belongs to. Each handler
 * copies its piece to the output and applies the chosen malformation where that piece calls for
 * it; everything else is copied as it stands.
 */
#include "malform.h"

#include <vector>

namespace corvane::minersim {
namespace {

// State of one open container; the innermost is at the back of levels_.
struct Level {
    bool object = false;
    bool expectKey = false;
    bool nonEmpty = false;
    bool inStatus = false;  // within a STATUS member, which firmwares keep numeric
    std::string key;        // the member being read, in objects
};

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
}

// Looks at the first character only, which is enough to tell numbers from true, false and null.
bool isNumber(std::string_view token) {
    return !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
}

// Every handler moves at_ forward by at least one byte, so run() ends on any input, and the checks
// for an empty levels_ let unbalanced brackets through.
class Rewriter {
public:
    Rewriter(std::string_view in, Malformation kind) : in_(in), kind_(kind) { out_.reserve(in.size() + 64); }

    std::string run() {
        while (at_ < in_.size()) {
            const char c = in_[at_];
            switch (c) {
                case '{':
                case '[': open(c == '{'); break;
                case '}':
                case ']': close(c); break;
                case ',': comma(); break;
                case ':':
                    // The key is complete, so a string that follows is a value.
                    if (!levels_.empty()) levels_.back().expectKey = false;
                    out_ += c;
                    ++at_;
                    break;
                case '"': string(); break;
                default:
                    if (isTokenChar(c)) {
                        token();
                    } else {
                        out_ += c;
                        ++at_;
                    }
            }
        }
        return std::move(out_);
    }

private:
    void markValue() {
        if (!levels_.empty()) levels_.back().nonEmpty = true;
    }

    bool keyed() const { return !levels_.empty() && levels_.back().object; }
    const std::string& currentKey() const {
        static const std::string none;
        return keyed() ? levels_.back().key : none;
    }

    void open(bool object) {
        // Must come before the push: it marks the parent as non-empty, not the new container.
        markValue();
        Level level;
        level.object = object;
        level.expectKey = object;
        // Also read before the push, while currentKey() still names the parent's member. The flag
        // is inherited, so everything nested under STATUS has it.
        level.inStatus = !levels_.empty() && (levels_.back().inStatus || currentKey() == "STATUS");
        levels_.push_back(std::move(level));
        out_ += object ? '{' : '[';
        ++at_;
    }

    void close(char c) {
        // Empty containers stay as they are: [1] becomes [1,] but [] is unchanged.
        if (kind_ == Malformation::trailingComma && !levels_.empty() && levels_.back().nonEmpty) out_ += ',';
        if (!levels_.empty()) levels_.pop_back();
        out_ += c;
        ++at_;
    }

    void comma() {
        ++at_;
        if (!levels_.empty() && levels_.back().object) levels_.back().expectKey = true;
        // at_ is already past the comma, so this looks at the bytes on both sides of it, which
        // works only without spaces between them. [{"A":1},{"A":2}] loses the comma and becomes
        // [{"A":1}{"A":2}].
        const bool betweenObjects = !out_.empty() && out_.back() == '}' && at_ < in_.size() && in_[at_] == '{';
        if (kind_ == Malformation::merged && betweenObjects && !levels_.empty() && !levels_.back().object) return;
        out_ += ',';
    }

    void string() {
        const std::size_t start = at_++;
        while (at_ < in_.size() && in_[at_] != '"') at_ += in_[at_] == '\\' ? 2 : 1;
        // An unterminated string, or one ending in a backslash, can push at_ past the input; the
        // clamp keeps substr within it.
        at_ = std::min(at_ + 1, in_.size());
        const std::string_view literal = in_.substr(start, at_ - start);
        if (keyed() && levels_.back().expectKey) {
            // The key is stored without its quotes and with escapes undecoded. A lone quote at the
            // end of the input gives an empty key.
            levels_.back().key.assign(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
            out_ += literal;
            return;
        }
        markValue();
        const auto space = literal.find(' ');
        if (kind_ == Malformation::badEscape && space != std::string_view::npos) {
            out_ += literal.substr(0, space);
            out_ += '\\';
            out_ += literal.substr(space);
        } else {
            out_ += literal;
        }
    }

    void token() {
        const std::size_t start = at_;
        while (at_ < in_.size() && isTokenChar(in_[at_])) ++at_;
        const std::string_view token = in_.substr(start, at_ - start);
        markValue();
        const std::string& key = currentKey();
        // The id stays a plain number at any depth, whatever the kind.
        if (!isNumber(token) || key == "id") {
            out_ += token;
        } else if (kind_ == Malformation::nan && key.ends_with('%')) {
            out_ += "nan";
        } else if (kind_ == Malformation::strings && !levels_.empty() && !levels_.back().inStatus) {
            out_ += '"';
            out_ += token;
            out_ += '"';
        } else {
            out_ += token;
        }
    }

    std::string_view in_;
    Malformation kind_;
    std::size_t at_ = 0;
    std::string out_;
    std::vector<Level> levels_;
};

}  // namespace

std::string malform(std::string_view reply, Malformation kind) {
    if (kind == Malformation::none) return std::string(reply);
    return Rewriter(reply, kind).run();
}

}  // namespace corvane::minersim
