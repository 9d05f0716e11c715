/*
 * Reads JSON text by recursive descent into an nlohmann tree, and takes such a tree apart again.
 * One cursor runs forward over the caller's bytes and never backs up: value() picks a reader by
 * the first byte, and objects and arrays call value() for what they hold. Each step returns false
 * at the first thing it does not take; that passes straight up to document(), which drops the
 * half-built tree, so a caller sees a whole tree or none.
 */
#include "monitor/miners/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace corvane::monitor::miners {
namespace {

using nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string holds as they are: printable ASCII but the quote and the backslash.
bool isPlain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// Holds pointers into the text, not a copy, so the text must outlive the reader. at_ only moves
// forward, so an instance reads one document.
class Reader {
public:
    Reader(std::string_view text, std::size_t maxDepth)
        : at_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

    std::optional<json> document() {
        json out;
        if (!value(out, 0)) return std::nullopt;
        skipSpace();
        // Bytes left after the value fail the read. This also catches what the value readers stop
        // short of: "truex" reads as true and ends here at the "x".
        if (at_ != end_) return std::nullopt;
        return out;
    }

private:
    void skipSpace() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    // `depth` counts the containers already open around this value. With maxDepth 1, "[1]" passes,
    // but in "[[1]]" the inner array arrives as depth 2 and fails. The limit also bounds the
    // recursion, and so the stack used.
    bool value(json& out, std::size_t depth) {
        skipSpace();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': return literal("true", out, json(true));
            case 'f': return literal("false", out, json(false));
            case 'n': return literal("null", out, json(nullptr));
            default: return number(out);
        }
    }

    bool literal(std::string_view word, json& out, json value) {
        // The length is compared first, so that memcmp cannot read past the end of a text cut
        // short, such as "tru".
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
            return false;
        }
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    bool object(json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        ++at_;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skipSpace();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skipSpace();
            // Reached again after each comma, so a trailing one ("{"a":1,}") fails here: a key has
            // to follow.
            if (at_ == end_ || *at_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skipSpace();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            json member;
            if (!value(member, depth)) return false;
            // Assigns rather than inserts, since a plain insert would keep the earlier of two
            // equal keys.
            members.insert_or_assign(std::move(key), std::move(member));
            skipSpace();
            if (at_ == end_) return false;
            if (*at_ == ',') {
                ++at_;
                continue;
            }
            if (*at_ != '}') return false;
            ++at_;
            return true;
        }
    }

    bool array(json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        ++at_;
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skipSpace();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            // The element is built in place. The reference stays valid while value() runs, because
            // nested arrays grow vectors of their own and this one grows only on the next turn.
            if (!value(items.emplace_back(), depth)) return false;
            skipSpace();
            if (at_ == end_) return false;
            if (*at_ == ',') {
                ++at_;
                continue;
            }
            if (*at_ != ']') return false;
            ++at_;
            return true;
        }
    }

    // Called with at_ on the opening quote; on success leaves it just past the closing one. Plain
    // bytes are appended a run at a time, with escapes decoded between runs: a\nb is the run "a",
    // a line feed, then the run "b".
    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            const char* run = at_;
            while (at_ < end_ && isPlain(*at_)) ++at_;
            out.append(run, static_cast<std::size_t>(at_ - run));
            if (at_ == end_) return false;
            if (*at_ == '"') {
                ++at_;
                return true;
            }
            // The second test keeps at_[1] inside the text when a backslash is its last byte.
            if (*at_ != '\\' || at_ + 1 == end_) return false;  // a control byte, or above 0x7F
            char unescaped = 0;
            switch (at_[1]) {
                case '"': unescaped = '"'; break;
                case '\\': unescaped = '\\'; break;
                case '/': unescaped = '/'; break;
                case 'b': unescaped = '\b'; break;
                case 'f': unescaped = '\f'; break;
                case 'n': unescaped = '\n'; break;
                case 'r': unescaped = '\r'; break;
                case 't': unescaped = '\t'; break;
                default: return false;  // "\u" (surrogates and all) is left to nlohmann
            }
            out.push_back(unescaped);
            at_ += 2;
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: a whole number as
    // nlohmann keeps it (unsigned, or signed when negative, or a double when
    // it does not fit), anything else as a double.
    bool number(json& out) {
        const char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !isDigit(*at_)) return false;
        // A leading zero stands alone: "012" is read as 0, and the caller then fails on the "1",
        // which is neither a separator nor a closing bracket.
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ < end_ && isDigit(*at_)) ++at_;
        }
        bool whole = true;
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ < end_ && isDigit(*at_)) ++at_;
            whole = false;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ < end_ && isDigit(*at_)) ++at_;
            whole = false;
        }
        // A whole number too large for its integer type falls through to the double below:
        // 18446744073709551615 stays unsigned, while 18446744073709551616 becomes a double.
        if (whole && negative) {
            std::int64_t n = 0;
            if (const auto r = std::from_chars(start, at_, n); r.ec == std::errc{} && r.ptr == at_) {
                out = n;
                return true;
            }
        } else if (whole) {
            std::uint64_t n = 0;
            if (const auto r = std::from_chars(start, at_, n); r.ec == std::errc{} && r.ptr == at_) {
                out = n;
                return true;
            }
        }
        double d = 0;
        const auto r = std::from_chars(start, at_, d);
        if (r.ec != std::errc{} || r.ptr != at_) return false;
        out = d;
        return true;
    }

    const char* at_;
    const char* end_;
    std::size_t maxDepth_;
};

}  // namespace

std::optional<json> readJson(std::string_view text, std::size_t maxDepth) {
    return Reader(text, maxDepth).document();
}

void releaseJson(json& tree) {
    if (tree.is_object()) {
        auto& members = tree.get_ref<json::object_t&>();
        // Children are emptied before clear(), so each destructor it runs meets only a null.
        for (auto& [key, value] : members) releaseJson(value);
        members.clear();
    } else if (tree.is_array()) {
        auto& items = tree.get_ref<json::array_t&>();
        for (json& item : items) releaseJson(item);
        items.clear();
    }
    // Frees the emptied container, or the string when the tree is a leaf.
    tree = nullptr;
}

}  // namespace corvane::monitor::miners
