#include "common/state/state_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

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
// nesting beyond kMaxDepth before the level is opened.
class TreeBuilder {
public:
    using Json = nlohmann::json;

    bool null() { return add(Value{}); }
    bool boolean(bool b) { return add(make<bool>(b)); }
    // Only tokens with a minus sign arrive here, so 0 can only be "-0".
    bool number_integer(Json::number_integer_t n) { return add(make<double>(n == 0 ? -0.0 : static_cast<double>(n))); }
    bool number_unsigned(Json::number_unsigned_t n) { return add(make<double>(static_cast<double>(n))); }
    bool number_float(Json::number_float_t n, const std::string&) {
        if (!std::isfinite(n)) return refuse("number out of range");
        return add(make<double>(n));
    }
    bool string(std::string& s) { return add(make<std::string>(std::move(s))); }
    bool binary(Json::binary_t&) { return refuse("unexpected binary value"); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(make<Value::Object>()); }
    bool end_object() {
        normalizeMembers(open_.back()->object());
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(make<Value::Array>()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at ..." without the tag.
        if (what.starts_with('[')) {
            if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return refuse(what);
    }

    const std::string& error() const { return error_; }
    Value take() { return std::move(root_); }

private:
    template <class T, class... Args>
    static Value make(Args&&... args) {
        Value v;
        v.data.emplace<T>(std::forward<Args>(args)...);
        return v;
    }

    bool refuse(std::string_view why) {
        error_ = why;
        return false;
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
        return &object.back().value;
    }

    bool add(Value v) {
        place(std::move(v));
        return true;
    }

    bool open(Value container) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string key_;
    std::string error_;
};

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
        TreeBuilder builder;
        if (!nlohmann::json::sax_parse(input, &builder)) {
            return fail(Error::message(builder.error().empty() ? "invalid JSON" : builder.error()));
        }
        return builder.take();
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
