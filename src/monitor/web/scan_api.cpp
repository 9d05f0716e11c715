/*
 * Translates HTTP requests into calls on a borrowed Scanner, and the scanner's state into JSON.
 * serve picks a handler by exact path and then by method. start checks body, range and port in
 * that order before it touches the scanner; status then reports how far the scan has got. No scan
 * state is kept here: the handlers are const, yet start and stop change the scanner through the
 * reference.
 */
#include "monitor/web/scan_api.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "monitor/poll/scan_range.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/request_values.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

constexpr std::string_view kScanPath = "/api/scan";
constexpr std::string_view kNetworksPath = "/api/scan/networks";

bj::array textArray(const std::vector<std::string>& texts) {
    bj::array out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.emplace_back(text);
    return out;
}

bj::object stateJson(const poll::ScanState& state) {
    // An absent range is written as null, so the member is present in every state answer.
    return bj::object{{"running", state.running},
                      {"range", state.range ? bj::value(*state.range) : bj::value(nullptr)},
                      {"total", state.total},
                      {"probed", state.probed},
                      {"found", textArray(state.found)}};
}

void methodNotAllowed(http::Response& res, std::string_view allow) {
    // HTTP requires a 405 answer to name the methods the path does take.
    res.setHeader("Allow", allow);
    sendError(res, 405, "Método não permitido neste endereço.", kScanJson);
}

}  // namespace

ScanApi::ScanApi(poll::Scanner& scanner, NetworkSource networks)
    : scanner_(scanner), networks_(std::move(networks)) {}

void ScanApi::serve(const http::Request& req, http::Response& res) const {
    // HEAD runs the same handler as GET, which fills in the body for both.
    const bool read = req.method == "GET" || req.method == "HEAD";
    // Paths are compared whole, so "/api/scan/" with a slash at the end falls through to the 404.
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
    sendError(res, 404, "Endereço não encontrado.", kScanJson);
}

void ScanApi::status(const http::Request&, http::Response& res) const {
    sendJson(res, 200, stateJson(scanner_.state()), kScanJson);
}

void ScanApi::start(const http::Request& req, http::Response& res) const {
    if (req.bodyError) return sendError(res, 400, "O corpo da requisição chegou incompleto.", kScanJson);
    const std::optional<bj::value> parsed = parseBody(req.body);
    if (!parsed || !parsed->is_object()) {
        return sendError(res, 400, "O corpo da requisição deve ser um objeto JSON com \"range\" e, se quiser, \"port\".",
                         kScanJson);
    }
    const bj::object& body = parsed->get_object();
    const bj::value* rangeMember = body.if_contains("range");
    // A missing range or one that is not a string becomes empty text, which parseScanRange then
    // judges like any other input.
    const std::string rangeText =
        rangeMember != nullptr && rangeMember->is_string() ? std::string(rangeMember->get_string()) : std::string();
    const auto range = poll::parseScanRange(rangeText);
    if (!range) return sendError(res, 400, range.error().text(), kScanJson);
    const auto port = portMember(body);
    if (!port) return sendError(res, 400, "Porta inválida: use um número inteiro de 1 a 65535.", kScanJson);

    const auto started = scanner_.start(*range, *port);
    if (!started) {
        // kScanBusy is a conflict with the scan in progress, so it gets 409; other failures to
        // start count as the agent's own and get 500.
        return sendError(res, started.error().is(poll::kScanBusy) ? 409 : 500, started.error().text(), kScanJson);
    }
    // The answer uses the state that start returned; asking the scanner again could already show a
    // later one.
    sendJson(res, 202, stateJson(*started), kScanJson);
}

void ScanApi::stop(const http::Request&, http::Response& res) const {
    scanner_.stop();
    // A 204 answer carries no content, so the body is emptied as well.
    res.status = 204;
    res.body.clear();
}

void ScanApi::networks(const http::Request&, http::Response& res) const {
    // The source is called at each request and nothing is cached here.
    auto found = networks_();
    if (!found) {
        return sendError(res, 500, "Não foi possível ler as redes deste computador: " + found.error().text(),
                         kScanJson);
    }
    sendJson(res, 200, bj::object{{"networks", textArray(*found)}}, kScanJson);
}

}  // namespace corvane::monitor::web
