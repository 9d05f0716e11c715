#include "common/state/state_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <exception>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json_string.h"
#include "common/text.h"

namespace corvane::state::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        unit <<= 4;
        if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return unit;
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Every byte that is not valid UTF-8, and every escaped surrogate that
// lacks its partner, reads as U+FFFD. The JSON parser refuses both,
// so the text is mended first. Only string contents change: outside strings
// a bad byte turns into U+FFFD, which is still a syntax error there.
std::string repairInput(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            const text::Decoded d = text::decodeUtf8(in, i);
            if (d.valid) {
                out.append(in.substr(i, d.length));
            } else {
                out.append(kReplacement);
            }
            i += d.length;
            continue;
        }
        if (c == '"') inString = !inString;
        if (!inString || c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == 'u') {
            const auto unit = hex4(in, i + 2);
            if (unit && isHighSurrogate(*unit)) {
                const bool escapeFollows = in.substr(i + 6, 2) == "\\u";
                const auto next = escapeFollows ? hex4(in, i + 8) : std::nullopt;
                if (next && isLowSurrogate(*next)) {
                    out.append(in.substr(i, 12));
                    i += 12;
                } else {
                    out.append("\\ufffd");
                    i += 6;
                }
                continue;
            }
            if (unit && isLowSurrogate(*unit)) {
                out.append("\\ufffd");
                i += 6;
                continue;
            }
        }
        // Any other escape, valid or not, is the parser's business; only its
        // second byte must not be taken for the end of the string.
        out.push_back('\\');
        ++i;
        if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out.push_back(in[i++]);
    }
    return out;
}

// Sorts the members by key; of equal keys the one read last stays.
void normalizeMembers(Value::Object& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    Value::Object kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 == members.size() || members[i + 1].key != members[i].key) kept.push_back(std::move(members[i]));
    }
    members = std::move(kept);
}

// Builds our tree from the parser's events without recursion, refusing
// nesting beyond kMaxDepth before the level is opened. Numbers are read
// from their text, so that a file read and written again keeps every value
// to the last bit.
class TreeBuilder {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    using ErrorCode = boost::json::error_code;
    using Text = boost::json::string_view;

    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_array_begin(ErrorCode& ec) { return open(make<Value::Array>(), ec); }
    bool on_array_end(std::size_t, ErrorCode&) {
        open_.pop_back();
        return true;
    }
    bool on_object_begin(ErrorCode& ec) { return open(make<Value::Object>(), ec); }
    bool on_object_end(std::size_t, ErrorCode&) {
        normalizeMembers(open_.back()->object());
        open_.pop_back();
        return true;
    }
    bool on_string_part(Text s, std::size_t, ErrorCode&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(Text s, std::size_t, ErrorCode&) {
        part_.append(s.data(), s.size());
        place(make<std::string>(std::move(part_)));
        part_.clear();
        return true;
    }
    bool on_key_part(Text s, std::size_t, ErrorCode&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(Text s, std::size_t, ErrorCode&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_number_part(Text s, ErrorCode&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t n, Text s, ErrorCode& ec) { return number(static_cast<double>(n), s, ec); }
    bool on_uint64(std::uint64_t n, Text s, ErrorCode& ec) { return number(static_cast<double>(n), s, ec); }
    bool on_double(double n, Text s, ErrorCode& ec) { return number(n, s, ec); }
    bool on_bool(bool b, ErrorCode&) {
        place(make<bool>(b));
        return true;
    }
    bool on_null(ErrorCode&) {
        place(Value{});
        return true;
    }
    bool on_comment_part(Text, ErrorCode&) { return true; }
    bool on_comment(Text, ErrorCode&) { return true; }

    const std::string& error() const { return error_; }
    Value take() { return std::move(root_); }

private:
    template <class T, class... Args>
    static Value make(Args&&... args) {
        Value v;
        v.data.emplace<T>(std::forward<Args>(args)...);
        return v;
    }

    bool refuse(std::string_view why, ErrorCode& ec) {
        error_ = why;
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }

    // The value of the token's text, rounded once (the parser's own figure
    // may be off in the last bit). Beyond the range of a double that is the
    // parser's: 0 when too small, and infinite, which is refused, when too
    // large.
    bool number(double parsed, Text last, ErrorCode& ec) {
        part_.append(last.data(), last.size());
        double n = 0;
        const auto [end, error] = std::from_chars(part_.data(), part_.data() + part_.size(), n);
        part_.clear();
        if (error == std::errc::result_out_of_range) n = parsed;
        if (!std::isfinite(n)) return refuse("number out of range", ec);
        place(make<double>(n));
        return true;
    }

    // Puts `v` where the parser is; the slot's address stays valid while it
    // is open, because its parent only grows once it is closed again.
    Value* place(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *open_.back();
        if (auto* array = std::get_if<Value::Array>(&parent.data)) {
            array->push_back(std::move(v));
            return &array->back();
        }
        Value::Object& object = parent.object();
        object.push_back(Member{std::move(key_), std::move(v)});
        key_.clear();
        return &object.back().value;
    }

    bool open(Value container, ErrorCode& ec) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " levels", ec);
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string key_;
    std::string part_;  // of a string or a number not yet complete
    std::string error_;
};

// "at line 3, column 14" for the byte at `offset` of `text`.
std::string positionOf(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

Error appendNumber(std::string& out, double n) {
    if (!std::isfinite(n)) return Error::message("cannot encode a number that is not finite");
    const double magnitude = std::fabs(n);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    // Beyond 2^53 every double is a whole number whose exact decimal digits
    // say more than the value holds: the fewest significant digits that read
    // back to it are written, then zeros (2^64 is 18446744073709552000).
    const bool wideInteger = plain && magnitude >= 0x1p53;
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, n,
                      plain && !wideInteger ? std::chars_format::fixed : std::chars_format::scientific);
    if (ec != std::errc()) return Error::fromCode(std::make_error_code(ec), "encode number");
    const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    if (wideInteger) {
        // "d.ddde+XX": the significant digits, then zeros up to XX + 1 digits.
        const std::size_t e = digits.find('e');
        std::string significant;
        for (char c : digits.substr(0, e)) {
            if (c != '.') significant.push_back(c);
        }
        const bool negative = significant.front() == '-';
        const std::size_t count = significant.size() - (negative ? 1 : 0);
        const std::string_view exponentText = digits.substr(e + 2);  // after "e+"
        std::size_t exponent = 0;
        std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
        out.append(significant);
        // A whole number needs no more significant digits than its own.
        out.append(exponent + 1 > count ? exponent + 1 - count : 0, '0');
        return {};
    }
    if (plain) {
        out.append(digits);
        return {};
    }
    // to_chars writes at least two exponent digits ("1e-07"); we write "1e-7".
    const std::size_t e = digits.find('e');
    out.append(digits.substr(0, e + 2));
    std::string_view exponent = digits.substr(e + 2);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
    return {};
}

Error appendValue(std::string& out, const Value& value, int depth) {
    if (depth > kMaxDepth) return Error::message("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (std::holds_alternative<std::nullptr_t>(value.data)) {
        out.append("null");
    } else if (const bool* b = std::get_if<bool>(&value.data)) {
        out.append(*b ? "true" : "false");
    } else if (const double* n = std::get_if<double>(&value.data)) {
        return appendNumber(out, *n);
    } else if (const std::string* s = std::get_if<std::string>(&value.data)) {
        json_text::appendQuoted(out, *s);
    } else if (const auto* array = std::get_if<Value::Array>(&value.data)) {
        if (array->empty()) {
            out.append("[]");
            return {};
        }
        out.append("[\n");
        for (std::size_t i = 0; i < array->size(); ++i) {
            appendIndent(out, depth);
            if (Error err = appendValue(out, (*array)[i], depth + 1)) return err;
            out.append(i + 1 < array->size() ? ",\n" : "\n");
        }
        appendIndent(out, depth - 1);
        out.push_back(']');
    } else {
        const Value::Object& object = value.object();
        if (object.empty()) {
            out.append("{}");
            return {};
        }
        out.append("{\n");
        for (std::size_t i = 0; i < object.size(); ++i) {
            appendIndent(out, depth);
            json_text::appendQuoted(out, object[i].key);
            out.append(": ");
            if (Error err = appendValue(out, object[i].value, depth + 1)) return err;
            out.append(i + 1 < object.size() ? ",\n" : "\n");
        }
        appendIndent(out, depth - 1);
        out.push_back('}');
    }
    return {};
}

}  // namespace

Expected<Value> parse(std::string_view text) {
    try {
        const std::string input = repairInput(text);
        // The parser would skip a byte order mark; it is no white space.
        if (std::string_view(input).starts_with(kByteOrderMark)) {
            return fail(Error::message("byte order mark before the value"));
        }
        boost::json::parse_options options;
        options.max_depth = std::numeric_limits<std::size_t>::max();  // the builder refuses with its own text
        boost::json::basic_parser<TreeBuilder> parser(options);
        boost::json::error_code ec;
        const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
        if (!parser.handler().error().empty()) return fail(Error::message(parser.handler().error()));
        if (ec) return fail(Error::message(ec.message() + " " + positionOf(input, used)));
        if (used != input.size()) return fail(Error::message("text after the value " + positionOf(input, used)));
        return parser.handler().take();
    } catch (const std::exception& e) {
        return fail(Error::message(e.what()));
    }
}

Expected<std::string> format(const Value& value) {
    try {
        std::string out;
        if (Error err = appendValue(out, value, 1)) return fail(err);
        return out;
    } catch (const std::exception& e) {
        return fail(Error::message(e.what()));
    }
}

Value* find(Value::Object& object, std::string_view key) {
    const auto it = std::lower_bound(object.begin(), object.end(), key,
                                     [](const Member& m, std::string_view k) { return m.key < k; });
    return it != object.end() && it->key == key ? &it->value : nullptr;
}

const Value* find(const Value::Object& object, std::string_view key) {
    return find(const_cast<Value::Object&>(object), key);
}

void set(Value::Object& object, std::string_view key, Value value) {
    const auto it = std::lower_bound(object.begin(), object.end(), key,
                                     [](const Member& m, std::string_view k) { return m.key < k; });
    if (it != object.end() && it->key == key) {
        it->value = std::move(value);
    } else {
        object.insert(it, Member{std::string(key), std::move(value)});
    }
}

}  // namespace corvane::state::json
