// The agent's JSON answers, made in one place: a value is dumped with each
// byte that is not valid UTF-8 (a miner's or state.json's text) as U+FFFD,
// never an exception.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// `status` with `body` as JSON.
void sendJson(http::Response& res, int status, const nlohmann::json& body, JsonType type = kJson);

// `status` with {"error": text}.
void sendError(http::Response& res, int status, std::string_view text, JsonType type = kJson);

// `status` with JSON already made: its own text, or a buffer many answers share.
void sendJsonText(http::Response& res, int status, std::string text);
void sendJsonText(http::Response& res, int status, std::shared_ptr<const std::string> text);

}  // namespace corvane::monitor::web
