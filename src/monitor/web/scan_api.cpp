#include "monitor/web/scan_api.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "monitor/poll/scan_range.h"

namespace corvane::monitor::web {
namespace {

using nlohmann::json;

constexpr std::string_view kScanPath = "/api/scan";
constexpr std::string_view kNetworksPath = "/api/scan/networks";
constexpr std::uint16_t kDefaultPort = 4028;

void sendJson(http::Response& res, int status, const json& body) {
    res.status = status;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendError(http::Response& res, int status, std::string_view text) { sendJson(res, status, json{{"error", text}}); }

json stateJson(const poll::ScanState& state) {
    return json{{"running", state.running},
                {"range", state.range ? json(*state.range) : json(nullptr)},
                {"total", state.total},
                {"probed", state.probed},
                {"found", state.found}};
}

// The "port" member: absent or null is the miner API's usual port.
Expected<std::uint16_t> portOf(const json& body) {
    const auto it = body.find("port");
    if (it == body.end() || it->is_null()) return kDefaultPort;
    if (it->is_number()) {
        const double n = it->get<double>();
        if (n == std::trunc(n) && n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return fail(Error::message("Porta inválida: use um número inteiro de 1 a 65535."));
}

void methodNotAllowed(http::Response& res, std::string_view allow) {
    res.setHeader("Allow", allow);
    sendError(res, 405, "Método não permitido neste endereço.");
}

}  // namespace

ScanApi::ScanApi(poll::Scanner& scanner, NetworkSource networks)
    : scanner_(scanner), networks_(std::move(networks)) {}

void ScanApi::serve(const http::Request& req, http::Response& res) const {
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (req.path == kScanPath) {
        if (read) return status(req, res);
        if (req.method == "POST") return start(req, res);
        if (req.method == "DELETE") return stop(req, res);
        return methodNotAllowed(res, "GET, HEAD, POST, DELETE");
    }
    if (req.path == kNetworksPath) {
        if (read) return networks(req, res);
        return methodNotAllowed(res, "GET, HEAD");
    }
    sendError(res, 404, "Endereço não encontrado.");
}

void ScanApi::status(const http::Request&, http::Response& res) const {
    sendJson(res, 200, stateJson(scanner_.state()));
}

void ScanApi::start(const http::Request& req, http::Response& res) const {
    if (req.bodyError) return sendError(res, 400, "O corpo da requisição chegou incompleto.");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        return sendError(res, 400, "O corpo da requisição deve ser um objeto JSON com \"range\" e, se quiser, \"port\".");
    }
    const auto rangeMember = body.find("range");
    const std::string rangeText =
        rangeMember != body.end() && rangeMember->is_string() ? rangeMember->get<std::string>() : std::string();
    const auto range = poll::parseScanRange(rangeText);
    if (!range) return sendError(res, 400, range.error().text());
    const auto port = portOf(body);
    if (!port) return sendError(res, 400, port.error().text());

    const auto started = scanner_.start(*range, *port);
    if (!started) return sendError(res, started.error().is(poll::kScanBusy) ? 409 : 500, started.error().text());
    sendJson(res, 202, stateJson(*started));
}

void ScanApi::stop(const http::Request&, http::Response& res) const {
    scanner_.stop();
    res.status = 204;
    res.body.clear();
}

void ScanApi::networks(const http::Request&, http::Response& res) const {
    auto found = networks_();
    if (!found) {
        return sendError(res, 500, "Não foi possível ler as redes deste computador: " + found.error().text());
    }
    sendJson(res, 200, json{{"networks", *found}});
}

}  // namespace corvane::monitor::web
