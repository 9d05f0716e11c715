// Values the agent's routes read from a request, each read one way for
// every route that takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "common/http/http.h"

namespace corvane::monitor::web {

// The canonical id ("host:port") of the device named by the path's "{id}",
// percent-decoded; nothing when it names none (empty, holding a "/", or no
// address at all).
std::optional<std::string> deviceIdParam(const http::Request& req);

// "hours" of the query, for the history's routes and its export: a whole
// number from 1 to kMaxHistoryHours (the 90 days kept), 24 when absent.
// Fails with a Portuguese text for the user.
inline constexpr std::int64_t kMaxHistoryHours = 2160;
Expected<std::int64_t> hoursParam(const http::Request& req);

// The "port" member of a JSON body: absent or null is the miners' usual port
// (4028); nothing for anything but a whole number from 1 to 65535. Each
// route words that error its own way.
std::optional<std::uint16_t> portMember(const boost::json::object& body);

// Whether `body` is one JSON value, white space around it allowed; no tree
// is built. A body nested deeper than 1,024 levels is taken for JSON without
// reading it further (no request needs such a body: parseBody refuses it).
bool isJsonText(std::string_view body);

// `body` as a JSON value, when it is one (strict: UTF-8, nothing after the
// value, nesting up to kMaxBodyDepth levels); nothing otherwise.
std::optional<boost::json::value> parseBody(std::string_view body);
inline constexpr std::size_t kMaxBodyDepth = 256;

}  // namespace corvane::monitor::web
