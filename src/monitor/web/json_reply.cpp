#include "monitor/web/json_reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/text.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void jsonHead(http::Response& res, int status, JsonType type) {
    res.status = status;
    res.setHeader("Content-Type", type.contentType);
    if (type.noStore) res.setHeader("Cache-Control", "no-store");
}

// How many bytes from `at` (where no valid UTF-8 sequence starts) make one
// U+FFFD: a stray byte alone, or the start of a sequence as far as it went
// right; the byte that broke it is read again on its own.
std::size_t brokenLength(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < length && at + n < s.size()) {
        const auto b = static_cast<unsigned char>(s[at + n]);
        if (b < low || b > high) break;
        low = 0x80;
        high = 0xBF;
        ++n;
    }
    return n;
}

void appendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const text::Decoded d = text::decodeUtf8(s, i);
            if (d.valid) {
                out.append(s.substr(i, d.length));
                i += d.length;
                continue;
            }
            out.append(kReplacement);
            i += brokenLength(s, i);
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
                if (c < 0x20) {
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

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    if (d == 0) {
        out.append(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    // The shortest digits that read back, as "d.ddde±x".
    char buffer[40];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string_view mantissa = text.substr(0, text.find('e'));
    int exponent = 0;
    const std::string_view exponentText = text.substr(text.find('e') + 1);
    std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digitBuffer[24];
    std::size_t count = 0;
    for (const char c : mantissa) {
        if (c != '.') digitBuffer[count++] = c;
    }
    const std::string_view digits(digitBuffer, count);
    const int k = static_cast<int>(count);
    const int n = exponent + 1;  // where the decimal point falls after the digits' start
    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
        out.append(digits);
        out.append(static_cast<std::size_t>(n - k), '0');
        out.append(".0");
    } else if (0 < n && n <= kMaxExp) {
        out.append(digits.substr(0, static_cast<std::size_t>(n)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(n)));
    } else if (kMinExp < n && n <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        const int e = n - 1;
        out.push_back(e < 0 ? '-' : '+');
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
    }
}

void appendValue(std::string& out, const bj::value& value, MemberOrder order) {
    switch (value.kind()) {
        case bj::kind::null: out.append("null"); break;
        case bj::kind::bool_: out.append(value.get_bool() ? "true" : "false"); break;
        case bj::kind::int64: out.append(std::to_string(value.get_int64())); break;
        case bj::kind::uint64: out.append(std::to_string(value.get_uint64())); break;
        case bj::kind::double_: appendDouble(out, value.get_double()); break;
        case bj::kind::string: appendString(out, value.get_string()); break;
        case bj::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const bj::value& item : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                appendValue(out, item, order);
            }
            out.push_back(']');
            break;
        }
        case bj::kind::object: {
            const bj::object& object = value.get_object();
            std::vector<const bj::key_value_pair*> members;
            members.reserve(object.size());
            for (const bj::key_value_pair& member : object) members.push_back(&member);
            if (order == MemberOrder::byName) {
                std::sort(members.begin(), members.end(),
                          [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
            }
            out.push_back('{');
            bool first = true;
            for (const bj::key_value_pair* member : members) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, member->key());
                out.push_back(':');
                appendValue(out, member->value(), order);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string jsonText(const bj::value& value, MemberOrder order) {
    std::string out;
    appendValue(out, value, order);
    return out;
}

void sendJson(http::Response& res, int status, const bj::value& body, JsonType type) {
    jsonHead(res, status, type);
    res.body = jsonText(body);
}

void sendError(http::Response& res, int status, std::string_view text, JsonType type) {
    sendJson(res, status, bj::object{{"error", text}}, type);
}

void sendJsonText(http::Response& res, int status, std::string text) {
    jsonHead(res, status, kJson);
    res.body = std::move(text);
}

void sendJsonText(http::Response& res, int status, std::shared_ptr<const std::string> text) {
    jsonHead(res, status, kJson);
    res.sharedBody = std::move(text);
}

}  // namespace corvane::monitor::web
