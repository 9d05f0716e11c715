/*
 * Turns raw request text into checked values: a number from the query, a device id from the path,
 * a port from a JSON object and the body itself. Bad input comes back as an empty optional or a
 * failed Expected, and the caller makes the answer from it. The two JSON readers differ in cost:
 * isJsonText runs the parser over a handler that discards its events, while parseBody builds the
 * tree under a smaller depth limit.
 */
#include "monitor/web/request_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "monitor/fleet/address.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

// Must not drop below kMaxBodyDepth (256): isJsonText accepts a deeper body unread and relies on
// parseBody to refuse it.
constexpr std::size_t kMaxSyntaxDepth = 1024;

// Parser events that are only looked at for their syntax.
struct SyntaxOnly {
    // The parser reads these four limits from its handler; the largest size_t means that the
    // handler sets no bound of its own.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    // Each event returns true so that parsing goes on; syntax errors are raised by the parser
    // itself, not here.
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t, bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t, bj::error_code&) { return true; }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_double(double, bj::string_view, bj::error_code&) { return true; }
    bool on_bool(bool, bj::error_code&) { return true; }
    bool on_null(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

Expected<std::int64_t> hoursParam(const http::Request& req) {
    const auto text = http::queryValue(req.rawQuery, "hours");
    if (!text) return 24;
    std::int64_t hours = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), hours);
    // from_chars stops at the first character it cannot use, so the test on end is what refuses
    // "24h". An empty value or an overflow sets ec, and 0 or 2161 fails the range.
    if (ec != std::errc() || end != text->data() + text->size() || hours < 1 || hours > kMaxHistoryHours) {
        return fail(Error::message("\"hours\" deve ser um número inteiro de 1 a " + std::to_string(kMaxHistoryHours)));
    }
    return hours;
}

std::optional<std::string> deviceIdParam(const http::Request& req) {
    const std::string_view raw = req.param("id");
    // A "/" can get in as %2F, since the parameter is already decoded.
    if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
    const auto endpoint = fleet::parseDeviceId(raw);
    if (!endpoint) return std::nullopt;
    return endpoint->id();
}

std::optional<std::uint16_t> portMember(const bj::object& body) {
    const bj::value* port = body.if_contains("port");
    if (port == nullptr || port->is_null()) return fleet::kMinerPort;
    if (port->is_number()) {
        // Going through double lets 4028 and 4028.0 both pass, while 80.5 fails the trunc test.
        // The range is tested before the cast because converting a double that does not fit is
        // undefined behaviour.
        const double n = port->to_number<double>();
        if (n == std::trunc(n) && n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return std::nullopt;
}

bool isJsonText(std::string_view body) {
    // The parser descends by recursion: a body of 64 KiB of brackets would
    // overflow the stack. Past kMaxSyntaxDepth levels the body is taken for
    // JSON unread; parseBody refuses it all the same.
    bj::parse_options options;
    options.max_depth = kMaxSyntaxDepth;
    bj::basic_parser<SyntaxOnly> parser(options);
    bj::error_code ec;
    // false says that no more input follows, so a body cut short sets ec. Text after a complete
    // value is left unread instead, which is why used is compared with the size: "1 2" stops
    // before the 2.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec == bj::error::too_deep) return true;
    return !ec && used == body.size();
}

std::optional<bj::value> parseBody(std::string_view body) {
    bj::parse_options options;
    options.max_depth = kMaxBodyDepth;
    bj::error_code ec;
    // This overload reports bad syntax through ec instead of throwing; the empty braces choose the
    // default memory storage.
    bj::value value = bj::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace corvane::monitor::web
