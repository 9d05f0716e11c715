#include "monitor/web/request_values.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "monitor/fleet/address.h"

namespace corvane::monitor::web {

std::optional<std::string> deviceIdParam(const http::Request& req) {
    const std::string_view raw = req.param("id");
    if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
    const auto endpoint = fleet::parseDeviceId(raw);
    if (!endpoint) return std::nullopt;
    return endpoint->id();
}

std::optional<std::uint16_t> portMember(const nlohmann::json& body) {
    const auto it = body.find("port");
    if (it == body.end() || it->is_null()) return fleet::kMinerPort;
    if (it->is_number()) {
        const double n = it->get<double>();
        if (n == std::trunc(n) && n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return std::nullopt;
}

}  // namespace corvane::monitor::web
