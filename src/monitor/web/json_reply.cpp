#include "monitor/web/json_reply.h"

#include <nlohmann/json.hpp>

namespace corvane::monitor::web {
namespace {

void jsonHead(http::Response& res, int status, JsonType type) {
    res.status = status;
    res.setHeader("Content-Type", type.contentType);
    if (type.noStore) res.setHeader("Cache-Control", "no-store");
}

}  // namespace

void sendJson(http::Response& res, int status, const nlohmann::json& body, JsonType type) {
    jsonHead(res, status, type);
    res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendError(http::Response& res, int status, std::string_view text, JsonType type) {
    sendJson(res, status, nlohmann::json{{"error", text}}, type);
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
