/*
 * Answers three GET routes with CSV attachments: the devices, a span of history and the alert log.
 * Each handler of Exports reads the clock once, gathers its data from the fleet or the history
 * store, has one of the public functions below turn it into text and passes that to sendCsv().
 * Errors are answered before a file is begun, so a client gets a whole file or an error and no
 * part of one. The functions that write the text take plain data and no request, and their rows
 * must follow the order of their header titles.
 */
#include "monitor/web/export_csv.h"

#include <ctime>
#include <memory>

#include "monitor/fleet/address.h"
#include "monitor/fleet/energy.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/web/csv_text.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/request_values.h"

namespace corvane::monitor::web {
namespace {

using fleet::WallClock;

constexpr double kTera = 1e12;

// Null stays null through this and the two helpers below, so an unknown figure ends as a blank
// cell and not as 0.
std::optional<double> tera(const std::optional<double>& hashesPerSecond) {
    if (!hashesPerSecond) return std::nullopt;
    return *hashesPerSecond / kTera;
}

std::optional<std::int64_t> unixSeconds(const std::optional<WallClock::time_point>& t) {
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// CsvWriter::number() takes a double, which holds whole numbers exactly up to 2^53, about 9 *
// 10^15.
std::optional<double> counted(const std::optional<std::int64_t>& n) {
    if (!n) return std::nullopt;
    return static_cast<double>(*n);
}

std::string_view stateText(fleet::DeviceCondition condition) {
    switch (condition) {
        case fleet::DeviceCondition::online: return "online";
        case fleet::DeviceCondition::offline: return "offline";
        case fleet::DeviceCondition::unreadable: return "sem leitura";
    }
    return "";
}

// Titles go through text() like other fields. Their number and order must match the fields each
// row writes below, as nothing checks one against the other.
void header(CsvWriter& csv, std::initializer_list<std::string_view> titles) {
    for (const std::string_view title : titles) csv.text(title);
    csv.endRow();
}

std::int64_t secondsOf(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "2026-12-18-0905", the local time for a file name.
std::string fileStamp(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // The export still goes out, under a fixed stamp, when the local time cannot be had.
    if (::localtime_r(&t, &local) == nullptr) return "0000-00-00-0000";
    char buffer[32];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M", &local));
}

// A device id in a file name: "127.0.5.1-4028", "--1--4028" for "[::1]:4028".
std::string fileNamePart(std::string_view id) {
    std::string out;
    for (const char c : id) {
        // What is left holds no quote, slash or space, which matters because sendCsv() puts the
        // name into a quoted header value without escaping it.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        out += plain ? c : '-';
    }
    return out;
}

void sendCsv(http::Response& res, std::string body, const std::string& fileName) {
    res.status = 200;
    res.setHeader("Content-Type", "text/csv; charset=utf-8");
    res.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(body);
}

// The most rows a device can have in `window`: one a minute, one a quarter
// hour before the minutes.
std::size_t rowsAtMost(const history::Window& window) {
    if (window.to < window.minutesFrom) return 0;
    // Both ends of the minutes count, hence the 1: a span of 60 kMinute gives 61 rows, and 4
    // kQuarter before it make 65.
    const std::int64_t minutes = (window.to - window.minutesFrom) / history::kMinute + 1;
    const std::int64_t quarters = (window.minutesFrom - window.quartersFrom) / history::kQuarter;
    return static_cast<std::size_t>(minutes + quarters);
}

class Exports {
public:
    explicit Exports(ExportRoutes routes) : r_(std::move(routes)) {}

    void devices(const http::Request&, http::Response& res) const {
        const WallClock::time_point now = r_.now();
        sendCsv(res, devicesCsv(r_.fleet->devices(now)), "corvane-equipamentos-" + fileStamp(secondsOf(now)) + ".csv");
    }

    void history(const http::Request& req, http::Response& res) const {
        // One reading of the clock serves the device states, the window and the file name, so they
        // agree.
        const WallClock::time_point now = r_.now();
        std::vector<fleet::DeviceState> devices;
        std::string fileName = "corvane-historico-";
        if (const auto asked = http::queryValue(req.rawQuery, "device")) {
            // The lookup uses the id of the parsed endpoint, not the text as sent; an id that does
            // not parse and one not listed both give 404.
            const auto endpoint = fleet::parseDeviceId(*asked);
            auto device = endpoint ? r_.fleet->device(endpoint->id(), now) : std::nullopt;
            if (!device) return sendError(res, 404, "equipamento não encontrado");
            fileName += fileNamePart(device->config.id()) + "-";
            devices.push_back(std::move(*device));
        } else {
            devices = r_.fleet->devices(now);
        }
        const auto hours = hoursParam(req);
        if (!hours) return sendError(res, 400, hours.error().text());
        history::Store* store = r_.history->store();
        if (store == nullptr) return sendError(res, 503, r_.history->error().value_or("sem histórico"));
        const std::int64_t nowSeconds = secondsOf(now);
        // Made from the same hours and time that deviceHistory() gets below; its minutesFrom later
        // tells historyCsv() which points are quarter hours.
        const history::Window window = history::windowFor(*hours, nowSeconds);
        // Judged by the most rows possible, before the store is read. With 1441 rows a device, 727
        // devices make 1047607 and pass; 728 make 1049048 and are refused, even if their real
        // history is shorter.
        if (devices.size() * rowsAtMost(window) > kMaxCsvRows) {
            return sendError(res, 400,
                             "o arquivo passaria do limite de linhas de uma planilha: peça menos horas ou um "
                             "equipamento só");
        }
        std::vector<DeviceHistory> rows;
        rows.reserve(devices.size());
        for (const fleet::DeviceState& device : devices) {
            auto points = store->deviceHistory(device.config.id(), *hours, nowSeconds);
            // One failed read gives up the whole export, since the rows already gathered would
            // look like a complete history.
            if (!points) return sendError(res, 503, points.error().text());
            rows.push_back({device.config.id(), device.config.name, std::move(*points)});
        }
        fileName += std::to_string(*hours) + "h-" + fileStamp(nowSeconds) + ".csv";
        sendCsv(res, historyCsv(rows, window.minutesFrom), fileName);
    }

    void alerts(const http::Request&, http::Response& res) const {
        const WallClock::time_point now = r_.now();
        history::Store* store = r_.history->store();
        if (store == nullptr) return sendError(res, 503, r_.history->error().value_or("sem histórico"));
        const auto log = store->alertLog(kMaxCsvRows, secondsOf(now));
        if (!log) return sendError(res, 503, log.error().text());
        // Names come from the fleet as it is now, keyed by the id the alert log holds; a renamed
        // device shows its new name on old alerts too.
        std::map<std::string, std::string> names;
        for (const fleet::DeviceState& device : r_.fleet->devices(now)) {
            names.emplace(device.config.id(), device.config.name);
        }
        sendCsv(res, alertsCsv(*log, names, secondsOf(now)), "corvane-alertas-" + fileStamp(secondsOf(now)) + ".csv");
    }

private:
    ExportRoutes r_;
};

}  // namespace

std::string devicesCsv(const std::vector<fleet::DeviceState>& devices) {
    CsvWriter csv;
    header(csv, {"Equipamento", "Endereço", "Porta", "Nome", "Grupo", "Estado", "Desde", "Última leitura",
                 "Fabricante", "Modelo", "Firmware", "Hashrate (TH/s)", "Hashrate média (TH/s)",
                 "Hashrate esperado (TH/s)", "Temperatura do chip (°C)", "Temperatura da placa (°C)",
                 "Ventoinhas (RPM médio)", "Potência (W)", "Origem da potência", "J/TH", "Shares aceitos", "Shares rejeitados",
                 "Erros de hardware", "Tempo ligado (h)", "Pool ativa", "Alertas", "Erro"});
    // Stands in for a device never read, so that its row is written by the same lines as the
    // others. The make, which is no optional, is left blank by a check of its own.
    static const miners::Snapshot kUnread;
    for (const fleet::DeviceState& device : devices) {
        const miners::Snapshot& s = device.snapshot ? *device.snapshot : kUnread;
        csv.text(device.config.id());
        csv.text(device.config.endpoint.host.text);
        csv.number(device.config.endpoint.port, 0);
        csv.text(device.config.name);
        csv.text(device.config.group);
        csv.text(stateText(device.condition));
        csv.localTime(unixSeconds(device.conditionSince));
        csv.localTime(unixSeconds(device.lastSeen));
        csv.text(device.snapshot ? s.make : "");
        csv.text(s.model.value_or(""));
        csv.text(s.firmware.value_or(""));
        // Six decimals of a TH/s go down to 1 MH/s: 95.5e12 H/s is written "95,5" and 2e6 H/s
        // "0,000002".
        csv.number(tera(s.hashrate), 6);
        csv.number(tera(s.hashrateAverage), 6);
        csv.number(tera(fleet::expectedHashrateOf(device.config, device.snapshot ? &s : nullptr)), 6);
        csv.number(s.temperatureChip, 1);
        csv.number(s.temperatureBoard, 1);
        std::optional<double> fans;
        // The mean of the fans, 5900 and 6000 giving 5950; a device that lists no fans gets a
        // blank cell, not a division by zero.
        if (!s.fans.empty()) {
            double sum = 0;
            for (const double rpm : s.fans) sum += rpm;
            fans = sum / static_cast<double>(s.fans.size());
        }
        csv.number(fans, 0);
        // The firmware's reading, else the nominal power the user set.
        const auto power = fleet::powerOf(device.config, device.snapshot ? &s : nullptr);
        csv.number(power ? std::optional<double>(power->watts) : std::nullopt, 0);
        csv.text(!power ? "" : power->source == fleet::PowerSource::firmware ? "firmware" : "nominal");
        // The last hashrate of a device not online stays in its own column but is not used for the
        // efficiency, while its power is still written.
        csv.number(fleet::joulesPerTerahash(power ? std::optional<double>(power->watts) : std::nullopt,
                                            device.online ? s.hashrate : std::nullopt),
                   1);
        csv.number(counted(s.accepted), 0);
        csv.number(counted(s.rejected), 0);
        csv.number(counted(s.hardwareErrors), 0);
        csv.number(s.uptimeSeconds ? std::optional<double>(*s.uptimeSeconds / 3600) : std::nullopt, 2);
        std::string pool;
        for (const miners::Pool& p : s.pools) {
            // With more than one pool active the last in the list is shown; with none the cell is
            // blank.
            if (p.active) pool = p.url;
        }
        csv.text(pool);
        std::string alerts;
        for (const fleet::Alert& alert : device.alerts) {
            if (!alerts.empty()) alerts += ", ";
            alerts += rules::alertKindInfo(alert.kind).title;
        }
        csv.text(alerts);
        csv.text(device.error && !device.online ? *device.error : "");
        csv.endRow();
    }
    return csv.take();
}

std::string historyCsv(const std::vector<DeviceHistory>& devices, std::int64_t minutesFrom) {
    CsvWriter csv;
    header(csv, {"Data e hora", "Equipamento", "Nome", "Período (min)", "Online", "Hashrate (TH/s)",
                 "Temperatura do chip (°C)", "Temperatura da placa (°C)", "Ventoinhas (RPM médio)"});
    for (const DeviceHistory& device : devices) {
        for (const history::DevicePoint& point : device.points) {
            csv.localTime(point.t);
            csv.text(device.id);
            csv.text(device.name);
            // A point exactly at minutesFrom is already a minute, as rowsAtMost() counts it too.
            csv.number(point.t < minutesFrom ? 15 : 1, 0);
            csv.text(point.online ? "sim" : "não");
            csv.number(tera(point.hashrate), 6);
            csv.number(point.temperatureChip, 1);
            csv.number(point.temperatureBoard, 1);
            csv.number(point.fanRpm, 0);
            csv.endRow();
        }
    }
    return csv.take();
}

std::string alertsCsv(const std::vector<history::AlertEntry>& alerts,
                      const std::map<std::string, std::string>& names, std::int64_t now) {
    CsvWriter csv;
    header(csv, {"Equipamento", "Nome", "Alerta", "Tipo", "Início", "Fim", "Duração (min)", "Situação"});
    for (const history::AlertEntry& alert : alerts) {
        const auto name = names.find(alert.device);
        csv.text(alert.device);
        csv.text(name != names.end() ? name->second : "");
        csv.text(rules::alertTitle(alert.kind));
        csv.text(alert.kind);
        csv.localTime(alert.since);
        csv.localTime(alert.ended);
        const std::int64_t end = alert.ended.value_or(now);
        // A start later than the end, as after the clock was set back, counts as 0 minutes; 90
        // seconds give "1,5".
        csv.number(static_cast<double>(std::max<std::int64_t>(end - alert.since, 0)) / 60.0, 1);
        csv.text(alert.ended ? "encerrado" : "em andamento");
        csv.endRow();
    }
    return csv.take();
}

// Each route's lambda holds a share of one Exports, which so lives as long as the router keeps the
// handlers. The fleet and history pointers are only copied: both must be set and outlive them.
void addExportRoutes(http::Router& router, const ExportRoutes& routes) {
    const auto exports = std::make_shared<const Exports>(routes);
    const auto route = [&](const char* path, void (Exports::*handler)(const http::Request&, http::Response&) const) {
        router.add("GET", path, [exports, handler](const http::Request& req, http::Response& res) {
            ((*exports).*handler)(req, res);
        });
    };
    route("/api/export/devices.csv", &Exports::devices);
    route("/api/export/history.csv", &Exports::history);
    route("/api/export/alerts.csv", &Exports::alerts);
}

}  // namespace corvane::monitor::web
