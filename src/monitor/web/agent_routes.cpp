/*
 * Answers the agent's HTTP requests for the page, history, alerts, settings, energy and metrics,
 * and registers the scan, export and notification routes beside them. Tables pair a method and
 * path with a member function, and a template turns each row into a router handler that holds its
 * owner. The handlers read from the fleet and the history store, and refuse bad parameters before
 * they touch the store. A settings change validates the rules' part and the notification part
 * before it saves either.
 */
#include "monitor/web/agent_routes.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "monitor/fleet/energy.h"
#include "monitor/history/history_json.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/web/export_csv.h"
#include "monitor/web/energy_json.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/metrics.h"
#include "monitor/web/notify_api.h"
#include "monitor/web/page_assets.h"
#include "monitor/web/request_values.h"
#include "monitor/web/rfc3339.h"
#include "monitor/web/scan_api.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;
using fleet::WallClock;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

// The page's files, each copied once into a buffer every answer shares:
// a stalled reader holds a reference, not a copy of its own.
std::shared_ptr<const std::string> sharedAsset(const Asset& asset) {
    static std::mutex mutex;
    static std::map<const void*, std::shared_ptr<const std::string>> buffers;
    // Held for the copy as well, so two simultaneous first requests for a file cannot both fill
    // its buffer.
    std::lock_guard lock(mutex);
    // Keyed by the address of the bytes, which therefore must stay in place, unchanged, for as
    // long as the program runs. A file asked for the first time gets an empty pointer here, which
    // the next step fills.
    auto& buffer = buffers[asset.bytes.data()];
    if (!buffer) {
        buffer = std::make_shared<const std::string>(reinterpret_cast<const char*>(asset.bytes.data()),
                                                     asset.bytes.size());
    }
    return buffer;
}

// Every device as /metrics shows it.
std::vector<DeviceMetrics> metricsOf(const fleet::Fleet& fleet, WallClock::time_point now) {
    std::vector<DeviceMetrics> out;
    for (const fleet::DeviceState& device : fleet.devices(now)) {
        // The reference is used only until the next emplace_back, which may move the elements.
        DeviceMetrics& m = out.emplace_back();
        m.id = device.config.id();
        m.online = device.online;
        m.unreadable = device.condition == fleet::DeviceCondition::unreadable;
        m.snapshot = device.snapshot;
        // Without a power figure powerWatts keeps its initial state, so the device is still
        // listed.
        if (const auto power = fleet::powerOf(device.config, device.snapshot.get())) m.powerWatts = power->watts;
        for (const fleet::Alert& alert : device.alerts) m.alerts.push_back(alert.kind);
    }
    return out;
}

// One handler per route, over what the agent's wiring handed in.
class Routes {
public:
    // Takes its own copy of the wiring, so the caller's struct may go once the routes are added;
    // what it points to must live on.
    explicit Routes(AgentRoutes routes) : r_(std::move(routes)) {}

    // GET / and the page's files: "/" matches every path without a route of
    // its own.
    void page(const http::Request& req, http::Response& res) const {
        const auto asset = findAsset(req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.setHeader("Content-Type", asset->contentType);
        // The response shares ownership of the buffer, so the bytes stay valid until the last
        // reader is done.
        res.sharedBody = sharedAsset(*asset);
    }

    void farmHistory(const http::Request& req, http::Response& res) const {
        const auto hours = hoursParam(req);
        // The status tells whose side failed: 400 for hours that cannot be used, 503 when the
        // store is absent or its read fails.
        if (!hours) return sendError(res, 400, hours.error().text());
        // The error is dereferenced without a test, so the history must hold one whenever it has
        // no store. The other handlers that answer 503 this way rely on the same rule.
        if (r_.history->store() == nullptr) return sendError(res, 503, *r_.history->error());
        const auto points = r_.history->store()->farmHistory(*hours, nowSeconds());
        if (!points) return sendError(res, 503, points.error().text());
        sendJsonText(res, 200, history::farmPointsJson(*points));
    }

    // 404 for a device the fleet does not list, as GET /api/devices/{id}.
    void deviceHistory(const http::Request& req, http::Response& res) const {
        const auto id = deviceIdParam(req);
        // Comes before the store is looked at, so an unusable or unlisted id gets 404 even while
        // the history is unavailable.
        if (!id || !r_.fleet->device(*id, WallClock::now())) {
            return sendError(res, 404, "equipamento não encontrado");
        }
        const auto hours = hoursParam(req);
        if (!hours) return sendError(res, 400, hours.error().text());
        if (r_.history->store() == nullptr) return sendError(res, 503, *r_.history->error());
        const auto points = r_.history->store()->deviceHistory(*id, *hours, nowSeconds());
        if (!points) return sendError(res, 503, points.error().text());
        sendJsonText(res, 200, history::devicePointsJson(*points));
    }

    void alerts(const http::Request& req, http::Response& res) const {
        // The number of entries when the request names no limit.
        std::size_t limit = 200;
        if (const auto text = http::queryValue(req.rawQuery, "limit")) {
            std::size_t value = 0;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
            // The parse must end at the end of the text, so "20x" is refused. An empty text and
            // "-5" fail in from_chars itself, since value is unsigned.
            if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 5000) {
                return sendError(res, 400, "\"limit\" deve ser um número inteiro de 1 a 5000");
            }
            limit = value;
        }
        if (r_.history->store() == nullptr) return sendError(res, 503, *r_.history->error());
        const auto log = r_.history->store()->alertLog(limit, nowSeconds());
        if (!log) return sendError(res, 503, log.error().text());
        // The name the device has now; "" once it is no longer listed.
        std::map<std::string, std::string> names;
        // One pass over the fleet serves the whole log, instead of a device lookup for each entry.
        for (const fleet::DeviceState& device : r_.fleet->devices(WallClock::now())) {
            names.emplace(device.config.id(), device.config.name);
        }
        // Phone notifications: what became of each alert's messages.
        std::vector<bj::array> deliveries;
        // Matched to the log by position below, so it must hold one element per entry, in the
        // log's order.
        if (r_.notify != nullptr) deliveries = r_.notify->deliveries(*log);
        bj::array alerts;
        for (const history::AlertEntry& entry : *log) {
            const auto at = [](std::int64_t t) { return rfc3339(WallClock::time_point(std::chrono::seconds(t))); };
            const auto name = names.find(entry.device);
            alerts.push_back(bj::object{{"device", entry.device},
                                  {"name", name != names.end() ? name->second : std::string()},
                                  {"kind", entry.kind},
                                  {"title", rules::alertTitle(entry.kind)},
                                  {"since", at(entry.since)},
                                  {"ended", entry.ended ? bj::value(at(*entry.ended)) : bj::value(nullptr)}});
            if (r_.notify != nullptr) {
                // The entry was pushed just above, so size minus one is its place in the log:
                // after the third push, deliveries[2]. Each element is used once and can be moved
                // out.
                alerts.back().as_object()["deliveries"] = std::move(deliveries[alerts.size() - 1]);
            }
        }
        sendJson(res, 200, bj::object{{"alerts", std::move(alerts)}});
    }

    void alertKinds(const http::Request&, http::Response& res) const {
        // Fetched once, so that the texts of all kinds describe the same settings.
        const rules::Settings settings = r_.fleet->settings();
        bj::array kinds;
        for (const rules::AlertKindInfo& info : rules::alertKinds()) {
            kinds.push_back(bj::object{{"id", info.id}, {"title", info.title}, {"rule", rules::alertRule(info.kind, settings)}});
        }
        sendJson(res, 200, bj::object{{"kinds", std::move(kinds)}});
    }

    void settings(const http::Request&, http::Response& res) const {
        bj::object out = rules::toJson(r_.fleet->settings());
        if (r_.notify != nullptr) r_.notify->addTo(out);
        sendJson(res, 200, out);
    }

    void changeSettings(const http::Request& req, http::Response& res) const {
        std::optional<bj::value> body = parseBody(req.body);
        if (!body) return sendError(res, 400, "o corpo da requisição não é um objeto JSON");
        // Phone notifications: their member is checked here and saved after the rules'.
        std::optional<notify::NotifySettings> notifyChanged;
        // A body that is not an object passes by here and is refused by applyPatch() below.
        if (r_.notify != nullptr && body->is_object()) {
            if (const bj::value* patch = body->get_object().if_contains("notify")) {
                auto checked = r_.notify->check(*patch);
                if (!checked) return sendError(res, 400, checked.error().text());
                notifyChanged = std::move(*checked);
                // Taken out because applyPatch() knows only the rules' settings and would refuse
                // this name as unknown.
                body->get_object().erase("notify");
            }
        }
        const auto changed = rules::applyPatch(r_.fleet->settings(), *body);
        if (!changed) return sendError(res, 400, changed.error().text());
        // A body of nothing but "notify" is empty by now, so the rules are not saved again. An
        // empty body without "notify" does go through saveSettings(), with unchanged values.
        if (!notifyChanged || !body->get_object().empty()) {
            if (Error err = r_.saveSettings(*changed)) return sendError(res, 500, err.text());
        }
        if (notifyChanged) {
            if (Error err = r_.notify->save(*notifyChanged)) return sendError(res, 500, err.text());
        }
        // Built in the same two steps as the answer to GET, so the page can read both alike.
        bj::object out = rules::toJson(*changed);
        if (r_.notify != nullptr) r_.notify->addTo(out);
        sendJson(res, 200, out);
    }

    // The farm's power now and its energy today (energy_json.h).
    void energy(const http::Request&, http::Response& res) const {
        EnergyInputs in;
        in.now = nowSeconds();
        // Taken from the same instant as the end of the span, so the two cannot fall on different
        // sides of midnight.
        in.dayStart = localDayStart(in.now);
        in.devices = r_.fleet->briefs(WallClock::now());
        in.tariff = r_.fleet->settings().energyTariff;
        if (history::Store* store = r_.history->store()) {
            in.today = store->farmEnergy(in.dayStart, in.now);
        } else {
            // A missing history does not fail the request: the answer stays 200, with the devices
            // and the tariff from the fleet, and only today's energy carries the error.
            in.today = fail(Error::message(r_.history->error().value_or("histórico indisponível")));
        }
        sendJson(res, 200, energyJson(in));
    }

    void metrics(const http::Request&, http::Response& res) const {
        const auto devices = metricsOf(*r_.fleet, WallClock::now());
        res.status = 200;
        res.setHeader("Content-Type", kMetricsContentType);
        // The poll totals are counted apart from the device list and are read after it, so the two
        // may be a moment apart.
        res.body = renderMetrics(devices, r_.pollStats->totals());
    }

private:
    AgentRoutes r_;
};

// The owner is a parameter so that one row type and one addRoutes() serve Routes, ScanApi and
// NotifyApi alike. Handlers have to be const members, even those that change something through a
// pointer.
template <class Owner>
struct Route {
    const char* method;
    const char* path;
    void (Owner::*handler)(const http::Request&, http::Response&) const;
};

// A handler of Routes is reachable only through a row here. The name in braces marks the part of
// the path that carries the device id.
constexpr Route<Routes> kRoutes[] = {
    {"GET", "/", &Routes::page},
    {"GET", "/api/history", &Routes::farmHistory},
    {"GET", "/api/devices/{id}/history", &Routes::deviceHistory},
    {"GET", "/api/alerts", &Routes::alerts},
    {"GET", "/api/alert-kinds", &Routes::alertKinds},
    {"GET", "/api/settings", &Routes::settings},
    {"PUT", "/api/settings", &Routes::changeSettings},
    {"GET", "/metrics", &Routes::metrics},
    {"GET", "/api/energy", &Routes::energy},
};

constexpr Route<ScanApi> kScanRoutes[] = {
    {"GET", "/api/scan", &ScanApi::status},
    {"POST", "/api/scan", &ScanApi::start},
    {"DELETE", "/api/scan", &ScanApi::stop},
    {"GET", "/api/scan/networks", &ScanApi::networks},
};

constexpr Route<NotifyApi> kNotifyRoutes[] = {
    {"POST", "/api/notify/test", &NotifyApi::test},
};

// Each route of `table` on `router`, answered by `owner` (a pointer or a
// shared pointer to the handlers' object).
template <class Owner, std::size_t N, class Pointer>
void addRoutes(http::Router& router, const Route<Owner> (&table)[N], Pointer owner) {
    for (const Route<Owner>& route : table) {
        // The lambda keeps its own copies of the owner and the member pointer. A shared pointer
        // thus keeps its object alive for as long as a handler exists, while a plain pointer does
        // not.
        router.add(route.method, route.path,
                   [owner, handler = route.handler](const http::Request& req, http::Response& res) {
                       ((*owner).*handler)(req, res);
                   });
    }
}

}  // namespace

// Meant to run once per router while it is being set up. The scan and notification parts are
// optional, and without one its routes are not registered at all; the export routes are added in
// either case.
void addAgentRoutes(http::Router& router, const AgentRoutes& routes) {
    addRoutes(router, kRoutes, std::make_shared<const Routes>(routes));
    // Passed as a plain pointer, so the scan object must outlive the router's handlers; the same
    // holds for the notification object below. The cast to const makes the pointer match the const
    // handlers in the table.
    if (routes.scan != nullptr) addRoutes(router, kScanRoutes, static_cast<const ScanApi*>(routes.scan));
    addExportRoutes(router, ExportRoutes{.fleet = routes.fleet, .history = routes.history});
    if (routes.notify != nullptr) addRoutes(router, kNotifyRoutes, static_cast<const NotifyApi*>(routes.notify));
}

}  // namespace corvane::monitor::web
