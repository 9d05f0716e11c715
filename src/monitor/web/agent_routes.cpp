#include "monitor/web/agent_routes.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "monitor/fleet/address.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/history/history_json.h"
#include "monitor/web/metrics.h"
#include "monitor/web/page_assets.h"
#include "monitor/web/rfc3339.h"
#include "monitor/web/scan_api.h"

namespace corvane::monitor::web {
namespace {

using nlohmann::json;
using fleet::WallClock;

constexpr std::string_view kDevicesPrefix = "/api/devices/";
constexpr std::string_view kHistorySuffix = "/history";
constexpr std::int64_t kMaxHours = 2160;

void sendJson(http::Response& res, int status, const json& body) {
    res.status = status;
    res.setHeader("Content-Type", "application/json");
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendError(http::Response& res, int status, std::string_view text) { sendJson(res, status, json{{"error", text}}); }

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

// "hours" of the query: a whole number from 1 to 2160.
Expected<std::int64_t> hoursOf(const http::Request& req) {
    const auto text = http::queryValue(req.rawQuery, "hours");
    if (!text) return 24;
    std::int64_t hours = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), hours);
    if (ec != std::errc() || end != text->data() + text->size() || hours < 1 || hours > kMaxHours) {
        return fail(Error::message("\"hours\" deve ser um número inteiro de 1 a 2160"));
    }
    return hours;
}

void setRawBody(http::Response& res, std::string body) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(body);
}

// The page's files, each copied once into a buffer every answer shares:
// a stalled reader holds a reference, not a copy of its own.
std::shared_ptr<const std::string> sharedAsset(const Asset& asset) {
    static std::mutex mutex;
    static std::map<const void*, std::shared_ptr<const std::string>> buffers;
    std::lock_guard lock(mutex);
    auto& buffer = buffers[asset.bytes.data()];
    if (!buffer) {
        buffer = std::make_shared<const std::string>(reinterpret_cast<const char*>(asset.bytes.data()),
                                                     asset.bytes.size());
    }
    return buffer;
}

}  // namespace

// Every device as /metrics shows it.
std::vector<DeviceMetrics> metricsOf(const fleet::Fleet& fleet, WallClock::time_point now) {
    std::vector<DeviceMetrics> out;
    for (const fleet::DeviceState& device : fleet.devices(now)) {
        DeviceMetrics& m = out.emplace_back();
        m.id = device.config.id();
        m.online = device.online;
        m.snapshot = device.snapshot;
        for (const fleet::Alert& alert : device.alerts) m.alerts.push_back(alert.kind);
    }
    return out;
}

void addAgentRoutes(http::Router& router, const AgentRoutes& routes) {
    const history::Recorder* history = routes.history;
    const fleet::Fleet* fleet = routes.fleet;

    router.add("GET", "/", [](const http::Request& req, http::Response& res) {
        // "/" matches every path without a route of its own.
        const auto asset = findAsset(req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.setHeader("Content-Type", asset->contentType);
        res.sharedBody = sharedAsset(*asset);
    });

    router.add("GET", "/api/history", [history](const http::Request& req, http::Response& res) {
        const auto hours = hoursOf(req);
        if (!hours) return sendError(res, 400, hours.error().text());
        if (history->store() == nullptr) return sendError(res, 503, *history->error());
        const auto points = history->store()->farmHistory(*hours, nowSeconds());
        if (!points) return sendError(res, 503, points.error().text());
        setRawBody(res, history::farmPointsJson(*points));
    });

    router.add("GET", "/api/alerts", [history, listed = fleet](const http::Request& req, http::Response& res) {
        std::size_t limit = 200;
        if (const auto text = http::queryValue(req.rawQuery, "limit")) {
            std::size_t value = 0;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
            if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 5000) {
                return sendError(res, 400, "\"limit\" deve ser um número inteiro de 1 a 5000");
            }
            limit = value;
        }
        if (history->store() == nullptr) return sendError(res, 503, *history->error());
        const auto log = history->store()->alertLog(limit, nowSeconds());
        if (!log) return sendError(res, 503, log.error().text());
        // The name the device has now; "" once it is no longer listed.
        std::map<std::string, std::string> names;
        if (listed != nullptr) {
            for (const fleet::DeviceState& device : listed->devices(WallClock::now())) {
                names.emplace(device.config.id(), device.config.name);
            }
        }
        json alerts = json::array();
        for (const history::AlertEntry& entry : *log) {
            const auto at = [](std::int64_t t) { return rfc3339(WallClock::time_point(std::chrono::seconds(t))); };
            const auto name = names.find(entry.device);
            alerts.push_back(json{{"device", entry.device},
                                  {"name", name != names.end() ? name->second : std::string()},
                                  {"kind", entry.kind},
                                  {"title", rules::alertTitle(entry.kind)},
                                  {"since", at(entry.since)},
                                  {"ended", entry.ended ? json(at(*entry.ended)) : json(nullptr)}});
        }
        sendJson(res, 200, json{{"alerts", std::move(alerts)}});
    });

    router.add("GET", "/api/alert-kinds", [fleet](const http::Request&, http::Response& res) {
        const rules::Settings settings = fleet->settings();
        json kinds = json::array();
        for (const rules::AlertKindInfo& info : rules::alertKinds()) {
            kinds.push_back(json{{"id", info.id}, {"title", info.title}, {"rule", rules::alertRule(info.kind, settings)}});
        }
        sendJson(res, 200, json{{"kinds", std::move(kinds)}});
    });

    router.add("GET", "/api/settings", [fleet](const http::Request&, http::Response& res) {
        sendJson(res, 200, rules::toJson(fleet->settings()));
    });
    router.add("PUT", "/api/settings",
               [fleet, save = routes.saveSettings](const http::Request& req, http::Response& res) {
                   json body;
                   try {
                       body = json::parse(req.body);
                   } catch (const json::exception&) {
                       return sendError(res, 400, "o corpo da requisição não é um objeto JSON");
                   }
                   const auto changed = rules::applyPatch(fleet->settings(), body);
                   if (!changed) return sendError(res, 400, changed.error().text());
                   if (Error err = save(*changed)) return sendError(res, 500, err.text());
                   sendJson(res, 200, rules::toJson(*changed));
               });

    router.add("GET", "/metrics", [fleet, polls = routes.pollStats](const http::Request&, http::Response& res) {
        const auto devices = metricsOf(*fleet, WallClock::now());
        res.status = 200;
        res.setHeader("Content-Type", kMetricsContentType);
        res.body = renderMetrics(devices, polls->totals());
    });

    if (routes.scan != nullptr) {
        const auto serveScan = [scan = routes.scan](const http::Request& req, http::Response& res) {
            scan->serve(req, res);
        };
        for (const char* method : {"GET", "POST", "DELETE"}) router.add(method, "/api/scan", serveScan);
        router.add("GET", "/api/scan/networks", serveScan);
    }
}

http::Handler withDeviceHistory(http::Handler inner, const history::Recorder* history, const fleet::Fleet* fleet) {
    return [inner = std::move(inner), history, fleet](const http::Request& req, http::Response& res) {
        const std::string_view path = req.path;
        if (!path.starts_with(kDevicesPrefix) || !path.ends_with(kHistorySuffix) ||
            path.size() <= kDevicesPrefix.size() + kHistorySuffix.size()) {
            return inner(req, res);
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.setHeader("Allow", "GET, HEAD");
            return sendError(res, 405, "método não permitido");
        }
        const auto raw = path.substr(kDevicesPrefix.size(), path.size() - kDevicesPrefix.size() - kHistorySuffix.size());
        const auto decoded = http::percentDecode(raw, false);
        const auto endpoint = decoded ? fleet::parseDeviceId(*decoded) : fail(Error::message(""));
        if (!endpoint) return sendError(res, 404, "equipamento não encontrado");
        if (fleet != nullptr && !fleet->device(endpoint->id(), WallClock::now())) {
            return sendError(res, 404, "equipamento não encontrado");
        }
        const auto hours = hoursOf(req);
        if (!hours) return sendError(res, 400, hours.error().text());
        if (history->store() == nullptr) return sendError(res, 503, *history->error());
        const auto points = history->store()->deviceHistory(endpoint->id(), *hours, nowSeconds());
        if (!points) return sendError(res, 503, points.error().text());
        setRawBody(res, history::devicePointsJson(*points));
    };
}

namespace {

bool isChange(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

void securityHeaders(http::Response& res) {
    res.setHeader("Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; "
                  "frame-ancestors 'none'");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Cross-Origin-Resource-Policy", "same-origin");
    if (res.header("Cache-Control").empty()) res.setHeader("Cache-Control", "no-store");
}

void refuse(http::Response& res, int status, std::string_view text) {
    res = http::Response{};
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body.assign(text);
    res.body.push_back('\n');
}

bool hasBody(const http::RequestHead& head) {
    return head.contentLength > 0 || !head.header("Transfer-Encoding").empty();
}

// The part of the guard a request's head decides: where it was sent, who
// asks for a change and in what type. Shared by the server's head check (so
// that a refused request never has its body read) and the guard itself.
std::optional<http::Response> headRefusal(const http::RequestHead& head, bool withBody, const std::string& port) {
    const auto allowedHost = [&](std::string_view host) {
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    };
    http::Response res;
    if (!allowedHost(head.header("Host")) || (!head.authority.empty() && !allowedHost(head.authority))) {
        refuse(res, 403, "Endereço não permitido.");
    } else if (isChange(head.method) && head.header("Origin") != "http://127.0.0.1:" + port &&
               head.header("Origin") != "http://localhost:" + port) {
        refuse(res, 403, "Alterações só pelo painel do Corvane Monitor.");
    } else if (isChange(head.method) && withBody && [&] {
                   std::string_view type = head.header("Content-Type");
                   type = type.substr(0, type.find(';'));
                   while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
                   return !http::equalFoldASCII(type, "application/json");
               }()) {
        refuse(res, 415, "Envie os dados como application/json.");
    } else {
        return std::nullopt;
    }
    securityHeaders(res);
    return res;
}

}  // namespace

http::HeadCheck guardHead(std::string port) {
    return [port = std::move(port)](const http::RequestHead& head) {
        return headRefusal(head, hasBody(head), port);
    };
}

http::Handler guard(http::Handler inner, std::string port) {
    return [inner = std::move(inner), port = std::move(port)](const http::Request& req, http::Response& res) {
        if (auto refused = headRefusal(req, hasBody(req) || !req.body.empty() || req.bodyError, port)) {
            res = std::move(*refused);
            return;
        }
        if (isChange(req.method) && (req.bodyError || (!req.body.empty() && !nlohmann::json::accept(req.body)))) {
            // Routes that take no body (DELETE) would act on a request
            // whose body is cut off or not JSON at all.
            refuse(res, 400, "O corpo da requisição não é um JSON válido.");
        } else {
            inner(req, res);
        }
        securityHeaders(res);
    };
}

}  // namespace corvane::monitor::web
