/*
 * Handles the route that takes many devices in one request. paste does its checks before it
 * touches the fleet: the body, then the parse problems, then an empty list. Only then does addAll
 * get the whole batch, and its result is matched back to the pasted lines to build the answer.
 */
#include "monitor/web/paste_api.h"

#include <map>
#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "monitor/fleet/device_limits.h"
#include "monitor/fleet/pasted_list.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/request_values.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

std::string linesText(std::size_t n) { return n == 1 ? "1 linha" : std::to_string(n) + " linhas"; }

void paste(fleet::FleetControl& control, const http::Request& req, http::Response& res) {
    if (req.bodyError) return sendError(res, 400, "o corpo da requisição chegou incompleto");
    const std::optional<bj::value> body = parseBody(req.body);
    // An unparsable body, one that is not an object and a missing member all leave this null, so
    // the one test below covers them.
    const bj::value* text = body && body->is_object() ? body->get_object().if_contains("text") : nullptr;
    if (text == nullptr || !text->is_string()) {
        return sendError(res, 400, "informe a lista em \"text\", um equipamento por linha");
    }
    const fleet::PastedList pasted = fleet::parsePastedList(text->get_string());
    if (!pasted.problems.empty()) {
        bj::array lines;
        for (const fleet::PasteProblem& problem : pasted.problems) {
            if (lines.size() == kMaxPasteProblemsShown) break;
            lines.push_back(bj::object{{"line", problem.line}, {"error", problem.reason}});
        }
        // Counted from the problems, not from the array above, which stops growing at the cap.
        const std::size_t count = pasted.problems.size();
        // A single bad line is explained in the message itself; with several, say 3, it reads "3
        // linhas não são válidas" and the reasons are left to "lines".
        std::string message = count == 1 ? "a linha " + std::to_string(pasted.problems.front().line) +
                                               " não é válida: " + pasted.problems.front().reason
                                         : linesText(count) + " não são válidas";
        return sendJson(res, 400,
                        bj::object{{"error", message + "; nada foi adicionado"},
                                   {"lines", std::move(lines)},
                                   {"invalidLines", count}});
    }
    if (pasted.devices.empty()) return sendError(res, 400, "a lista não tem nenhum equipamento");

    std::vector<fleet::Device> devices;
    devices.reserve(pasted.devices.size());
    for (const fleet::PastedDevice& item : pasted.devices) devices.push_back(item.device);
    const fleet::DeviceList::Added result = control.addAll(devices, fleet::DeviceList::WhenFull::addNone);
    if (result.error.is(fleet::ListError::full)) {
        // Devices already listed take up no new place, so only the rest are named: 10 pasted with
        // 4 of them listed gives "6 equipamentos novos".
        const std::size_t fresh = devices.size() - result.alreadyListed.size();
        return sendError(res, 400,
                         "com " + (fresh == 1 ? std::string("1 equipamento novo") : std::to_string(fresh) + " equipamentos novos") +
                             " a lista passaria do máximo de " + std::to_string(fleet::kMaxDevices) +
                             "; nada foi adicionado");
    }
    if (result.error) return sendError(res, 500, result.error.text());

    // Looking ids up here splits the pasted devices into two groups while each keeps the pasted
    // order and, for the listed ones, its line number.
    const std::set<std::string> listed(result.alreadyListed.begin(), result.alreadyListed.end());
    bj::array added;
    bj::array alreadyListed;
    for (const fleet::PastedDevice& item : pasted.devices) {
        // The id is moved into just one of the two arrays, after the lookup has read it.
        std::string id = item.device.id();
        if (listed.contains(id)) {
            alreadyListed.push_back(bj::object{{"line", item.line}, {"id", std::move(id)}});
        } else {
            added.emplace_back(std::move(id));
        }
    }
    bj::array repeated;
    for (const fleet::PasteRepeat& repeat : pasted.repeats) {
        repeated.push_back(bj::object{{"line", repeat.line}, {"firstLine", repeat.firstLine}});
    }
    // Must be worked out before the answer is built, because added is moved into it there.
    const int status = added.empty() ? 200 : 201;
    sendJson(res, status,
             bj::object{{"added", std::move(added)},
                        {"alreadyListed", std::move(alreadyListed)},
                        {"repeated", std::move(repeated)}});
}

}  // namespace

void addPasteRoute(http::Router& router, fleet::FleetControl* control) {
    // The lambda keeps the bare pointer and dereferences it at each request, so control must not
    // be null and must outlive the route.
    router.add("POST", "/api/devices/paste",
               [control](const http::Request& req, http::Response& res) { paste(*control, req, res); });
}

}  // namespace corvane::monitor::web
