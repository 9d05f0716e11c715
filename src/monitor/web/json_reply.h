// The agent's JSON answers, made in one place: a value is written with each
// byte that is not valid UTF-8 (a miner's or state.json's text) as U+FFFD,
// never an exception, and in the form its clients have always read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/http/http.h"

namespace corvane::monitor::web {

// How an answer labels its JSON. The device list, history, alerts and
// settings answer plain "application/json"; the scan's routes name the
// charset and forbid caching themselves.
struct JsonType {
    std::string_view contentType;
    bool noStore = false;
};
inline constexpr JsonType kJson{"application/json"};
inline constexpr JsonType kScanJson{"application/json; charset=utf-8", true};

enum class MemberOrder {
    byName,   // every object's members sorted by the bytes of their names
    asBuilt,  // as they were added
};

// `value` as compact JSON text. Whole numbers stored as integers are written
// as such; a double is written in its shortest form that reads back to it,
// with ".0" when whole ("1000.0"), in plain notation from 1e-4 up to below
// 1e15 and else as "1e+21" / "1e-05"; a double that is not finite is null.
// Strings escape '"', '\\' and control characters (\n, \u001f...) only; each
// byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonText(const boost::json::value& value, MemberOrder order = MemberOrder::byName);

// `status` with `body` as JSON, members by name.
void sendJson(http::Response& res, int status, const boost::json::value& body, JsonType type = kJson);

// `status` with {"error": text}.
void sendError(http::Response& res, int status, std::string_view text, JsonType type = kJson);

// `status` with JSON already made: its own text, or a buffer many answers share.
void sendJsonText(http::Response& res, int status, std::string text);
void sendJsonText(http::Response& res, int status, std::shared_ptr<const std::string> text);

}  // namespace corvane::monitor::web
