/*
 * Answers the requests about devices and the agent's status, and gives errors a uniform shape.
 * addApiRoutes binds the routes to one shared Api object, whose methods check the request, make
 * changes through the fleet control and read the resulting device back from the fleet. Body
 * members are checked before the control is called, so a request refused for its body changes
 * nothing. The list is assembled as text, tagged with the fleet's version, and its last full form
 * is kept for other clients. apiHandler takes the router once its routes are in place and rewrites
 * error answers that are not JSON.
 */
#include "monitor/web/api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "monitor/fleet/device_limits.h"
#include "monitor/web/device_json.h"
#include "monitor/web/device_list_json.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/paste_api.h"
#include "monitor/web/request_values.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

constexpr const char* kDevicePath = "/api/devices/{id}";

// An incomplete body is refused before parsing, so the client learns it was cut and not that its
// JSON is wrong. Text that does not parse and values such as an array or a number share the second
// error.
Expected<bj::object> objectBody(const http::Request& req) {
    if (req.bodyError) return fail(Error::message("o corpo da requisição chegou incompleto"));
    std::optional<bj::value> body = parseBody(req.body);
    if (body && body->is_object()) return std::move(body->get_object());
    return fail(Error::message("o corpo da requisição deve ser um objeto JSON"));
}

// A text member: absent or null gives `fallback`; another type is an error.
Expected<std::optional<std::string>> textMember(const bj::object& body, const char* key) {
    const bj::value* member = body.if_contains(key);
    // Null means "not given" here, while nominalMember keeps null and absent apart. An empty text
    // is still a value and is passed on as one.
    if (member == nullptr || member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return fail(Error::message(std::string("\"") + key + "\" deve ser um texto"));
    return std::optional<std::string>(std::string(member->get_string()));
}

// "name" and "group" as the user gave them, within the device limits.
Error checkLabels(const std::optional<std::string>& name, const std::optional<std::string>& group) {
    // An absent label is not checked. With both labels wrong, the answer names the name's error,
    // as the first failure returns.
    if (name) {
        if (Error err = fleet::checkLabel(*name, fleet::kMaxNameChars, "nome")) return err;
    }
    if (group) {
        if (Error err = fleet::checkLabel(*group, fleet::kMaxGroupChars, "grupo")) return err;
    }
    return {};
}

// "powerWatts" or "expectedHashrate": absent gives nothing (no change), null
// an empty figure (cleared), a number within the device limits itself.
using Nominal = std::optional<std::optional<double>>;
Expected<Nominal> nominalMember(const bj::object& body, const char* key, double max, std::string_view refusal) {
    const bj::value* member = body.if_contains(key);
    if (member == nullptr) return Nominal();
    if (member->is_null()) return Nominal(std::optional<double>());
    // The type test has to come first: to_number() throws for a value that is not a number, and
    // the || skips it then.
    if (!member->is_number() || !fleet::acceptsNominal(member->to_number<double>(), max)) {
        return fail(Error::message(std::string(refusal)));
    }
    return Nominal(member->to_number<double>());
}

// Maps the list's own errors to client statuses. Whatever is none of the three, such as a failure
// to write state.json, ends as a 500 with its own text.
void sendChangeError(http::Response& res, const Error& err) {
    if (err.is(fleet::ListError::alreadyListed)) return sendError(res, 409, err.text());
    if (err.is(fleet::ListError::notListed)) return sendError(res, 404, err.text());
    if (err.is(fleet::ListError::full)) return sendError(res, 400, err.text());
    sendError(res, 500, err.text());
}

// "since" of GET /api/devices: nothing when absent, else the version an
// earlier answer gave; an error for anything but a whole number.
Expected<std::optional<std::uint64_t>> sinceParam(const http::Request& req) {
    const auto text = http::queryValue(req.rawQuery, "since");
    if (!text) return std::optional<std::uint64_t>();
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    // from_chars stops at the first character that is no digit, so "12x" leaves stop short of end
    // and is refused. A sign, a leading space or a number beyond 64 bits fails as well.
    const auto [stop, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || ec != std::errc() || stop != end) {
        return fail(Error::message("\"since\" deve ser a versão (um número inteiro) que a lista deu"));
    }
    return std::optional<std::uint64_t>(value);
}

// Whether an If-None-Match value names `etag` (or is "*"); a weak tag
// compares as the strong one, as that header asks.
bool matchesTag(std::string_view ifNoneMatch, std::string_view etag) {
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        // Without a comma, substr() takes the whole rest and the next line empties ifNoneMatch,
        // which ends the loop. For W/"7-ab", "8-cd" the first pass compares "7-ab" and the second
        // "8-cd". Splitting at commas is enough, as the tags list() makes hold digits, a dash and
        // hexadecimal, never a comma.
        std::string_view tag = ifNoneMatch.substr(0, comma);
        ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
    }
    return false;
}

// FNV-1a (64 bits) of `text`, in hexadecimal.
std::string hexHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The unsigned char matters: a signed one would extend bytes above 127 with ones and change
    // the hash of accented text.
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    // 64 bits take at most 16 hexadecimal digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the string built up to `end`.
    char out[17];
    const auto [end, ec] = std::to_chars(out, out + sizeof out, hash, 16);
    return std::string(out, end);
}

// Serves both the full list and the list of changes, so "totals" has the same members in either.
bj::object totalsJson(const DeviceListJson::Made& made) {
    return bj::object{{"devices", made.count},     {"online", made.online},
                      {"offline", made.offline},   {"unreadable", made.unreadable},
                      {"hashrate", made.hashrate}, {"alerts", made.alerts}};
}

// The last answer of GET /api/devices, handed again while the list stays the
// same: clients that read a farm's list slowly (or not at all) then share one
// buffer instead of holding megabytes each.
class SharedText {
public:
    // When the text equals the last one, the new copy is dropped and the older buffer handed out.
    // Otherwise the new text takes its place, and the old buffer lives on until the last answer
    // holding it lets go. The text is const because several answers may be reading it at once.
    std::shared_ptr<const std::string> share(std::string text) {
        std::lock_guard lock(mutex_);
        if (!last_ || *last_ != text) last_ = std::make_shared<const std::string>(std::move(text));
        return last_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const std::string> last_;
};

// One object serves the device and status routes, possibly for several requests at once, so its
// methods are const and keep nothing of a request in members.
class Api {
public:
    explicit Api(ApiContext context) : c_(std::move(context)) {}

    // Works in two modes. Without "since" it lists every device and shares the text between
    // clients; with it, it lists what changed after that version, unless the fleet reports that a
    // full list is needed.
    void list(const http::Request& req, http::Response& res) const {
        const auto since = sinceParam(req);
        if (!since) return sendError(res, 400, since.error().text());
        // The refresh precedes the reads of the view and the version, so the answer is made from
        // the state it leaves.
        c_.control->refresh();
        const auto view = c_.control->view();
        const auto now = c_.now();
        // Read before the answer is made: its tag may then be older than the
        // answer (the next request gets an answer again), never newer.
        const std::uint64_t version = c_.fleet->version(now);
        // Holds the members beside "devices". Until the tag is computed it must contain only what
        // the tag's hash should cover; the totals, the version and the change members are added
        // afterwards.
        bj::object rest;
        bj::array unreadable;
        for (const auto& entry : view.content.unreadable) unreadable.push_back(stateValueJson(entry));
        rest["unreadable"] = std::move(unreadable);
        const auto textOrNull = [](const std::optional<std::string>& text) {
            return text ? bj::value(*text) : bj::value(nullptr);
        };
        rest["stateError"] = textOrNull(view.stateError);
        rest["invalidStateCopy"] = textOrNull(view.invalidCopy);
        rest["historyError"] = textOrNull(c_.historyError ? c_.historyError() : std::nullopt);
        // Divided as a double to keep fractions: a count of 1500 gives 1.5.
        rest["pollSeconds"] = static_cast<double>(view.content.pollInterval.count()) / 1000.0;
        // The devices and their totals change with the fleet's version; the
        // other members are named by their text.
        const std::string etag = "\"" + std::to_string(version) + "-" + hexHash(jsonText(rest)) + "\"";
        // Set before the comparison, so that the 304 carries the tag too.
        res.setHeader("ETag", etag);
        if (matchesTag(req.header("If-None-Match"), etag)) {
            res.status = 304;
            return;
        }

        std::optional<fleet::Fleet::Changes> changes;
        // Tests whether "since" was given, not its value: since=0 also asks for changes.
        if (*since) changes = c_.fleet->changesSince(**since, now);
        std::string devices;
        if (!changes || changes->full) {
            DeviceListJson::Made made = listJson_->make(*c_.fleet, now);
            rest["totals"] = totalsJson(made);
            devices = std::move(made.devices);
        } else {
            // Counted over the whole fleet, not over the changed devices, so the client can
            // replace its totals with these.
            const DeviceListJson::Made made = DeviceListJson::totals(c_.fleet->briefs(now));
            rest["totals"] = totalsJson(made);
            devices = "[";
            for (const fleet::DeviceState& state : changes->devices) {
                // The opening bracket is already one character, so a greater size means a device
                // was written before this one. With no changes the text ends as "[]".
                if (devices.size() > 1) devices += ',';
                devices += jsonText(deviceJson(state));
            }
            devices += ']';
        }
        // The version that came with the changes wins over the one read earlier, since this is the
        // number the client sends back as "since".
        rest["version"] = changes ? changes->version : version;
        if (changes) {
            rest["full"] = changes->full;
            bj::array removed;
            for (const std::string& id : changes->removed) removed.emplace_back(id);
            rest["removed"] = std::move(removed);
        }
        // "devices" sorts before every other member, so that this is the
        // text jsonText() gives of the whole object.
        const std::string others = jsonText(rest);
        std::string body;
        // The fixed text adds 11 characters for the opening and one for the comma, less the brace
        // dropped from `others`, so 16 spare bytes avoid a second allocation.
        body.reserve(devices.size() + others.size() + 16);
        body = "{\"devices\":";
        body += devices;
        body += ',';
        // Skips the opening brace of `others`; its closing brace ends the whole object. The comma
        // before it is always right, as `others` has at least "totals" and "version".
        body.append(others, 1);
        // An answer to "since" depends on the version that client holds, so it is not put in the
        // shared buffer, where it would displace the full list.
        if (changes) return sendJsonText(res, 200, std::move(body));
        sendJsonText(res, 200, lastList_->share(std::move(body)));
    }

    // Checks the members one after another and answers with the first error found. The device is
    // built and handed to the control only when all have passed.
    void add(const http::Request& req, http::Response& res) const {
        const auto body = objectBody(req);
        if (!body) return sendError(res, 400, body.error().text());
        const bj::value* hostMember = body->if_contains("host");
        if (hostMember == nullptr || !hostMember->is_string()) {
            return sendError(res, 400, "informe o endereço do equipamento em \"host\"");
        }
        const auto host = fleet::parseHost(std::string(hostMember->get_string()));
        if (!host) return sendError(res, 400, host.error().text());
        const auto port = portMember(*body);
        if (!port) return sendError(res, 400, "porta inválida: use um número inteiro de 1 a 65535");
        const auto name = textMember(*body, "name");
        if (!name) return sendError(res, 400, name.error().text());
        const auto group = textMember(*body, "group");
        if (!group) return sendError(res, 400, group.error().text());
        if (Error err = checkLabels(*name, *group)) return sendError(res, 400, err.text());
        const auto power = nominalMember(*body, "powerWatts", fleet::kMaxPowerWatts, fleet::kPowerRefusal);
        if (!power) return sendError(res, 400, power.error().text());
        const auto expected = nominalMember(*body, "expectedHashrate", fleet::kMaxExpectedHashrate, fleet::kExpectedRefusal);
        if (!expected) return sendError(res, 400, expected.error().text());

        fleet::Device device{fleet::Endpoint{*host, *port}, name->value_or(""), group->value_or("")};
        // Removes the outer level of the figure: for a new device, absent and null both mean no
        // figure, while 1200 stays 1200.
        device.powerWatts = power->value_or(std::nullopt);
        device.expectedHashrate = expected->value_or(std::nullopt);
        const auto added = c_.control->add(device);
        if (!added) return sendChangeError(res, added.error());
        answerDevice(res, 201, added->id());
    }

    void get(const http::Request& req, http::Response& res) const {
        const auto id = deviceIdParam(req);
        // An id that cannot be taken from the path gets the same 404 as one that names no device.
        if (!id) return sendError(res, 404, "equipamento não encontrado");
        c_.control->refresh();
        answerDevice(res, 200, *id);
    }

    void edit(const http::Request& req, http::Response& res) const {
        const auto id = deviceIdParam(req);
        if (!id) return sendError(res, 404, "equipamento não encontrado");
        const auto body = objectBody(req);
        if (!body) return sendError(res, 400, body.error().text());
        // The presence of either member is enough for the refusal, even when it is null or repeats
        // the current address.
        if (body->contains("host") || body->contains("port")) {
            return sendError(res, 400,
                             "o endereço de um equipamento não muda: remova-o e adicione-o com o novo endereço");
        }
        const auto name = textMember(*body, "name");
        if (!name) return sendError(res, 400, name.error().text());
        const auto group = textMember(*body, "group");
        if (!group) return sendError(res, 400, group.error().text());
        const auto power = nominalMember(*body, "powerWatts", fleet::kMaxPowerWatts, fleet::kPowerRefusal);
        if (!power) return sendError(res, 400, power.error().text());
        const auto expected = nominalMember(*body, "expectedHashrate", fleet::kMaxExpectedHashrate, fleet::kExpectedRefusal);
        if (!expected) return sendError(res, 400, expected.error().text());
        // For the two figures this tests the outer optional, so {"powerWatts": null} counts as a
        // change that clears the figure. {"name": null} reads as absent and, alone, is refused
        // here.
        if (!*name && !*group && !*power && !*expected) {
            return sendError(res, 400, "informe \"name\", \"group\", \"powerWatts\" ou \"expectedHashrate\"");
        }
        if (Error err = checkLabels(*name, *group)) return sendError(res, 400, err.text());
        // The figures go on with both optional levels, so that the control can tell "leave as it
        // is" from "clear".
        const auto edited = c_.control->edit(*id, fleet::DeviceChange{*name, *group, *power, *expected});
        if (!edited) return sendChangeError(res, edited.error());
        answerDevice(res, 200, edited->id());
    }

    void remove(const http::Request& req, http::Response& res) const {
        const auto id = deviceIdParam(req);
        if (!id) return sendError(res, 404, "equipamento não encontrado");
        if (Error err = c_.control->remove(*id)) return sendChangeError(res, err);
        // A 204 carries no body, so nothing is read back here as add() and edit() do.
        res.status = 204;
        res.body.clear();
    }

    void status(const http::Request&, http::Response& res) const {
        c_.control->refresh();
        // Without a status callback the agent's part keeps its defaults. The two device counts are
        // then set from the fleet in either case.
        AgentStatus s = c_.status ? c_.status() : AgentStatus{};
        const auto devices = c_.fleet->briefs(c_.now());  // counts only: no readings copied
        s.devices = static_cast<int>(devices.size());
        s.online = static_cast<int>(std::count_if(devices.begin(), devices.end(),
                                                  [](const fleet::Fleet::Brief& d) { return d.online; }));
        sendJsonText(res, 200, statusJson(s));
    }

private:
    // Reads the device anew from the fleet. Another request may remove it between a change and
    // this read, so a 404 is possible even after a successful add() or edit().
    void answerDevice(http::Response& res, int status, const std::string& id) const {
        const auto device = c_.fleet->device(id, c_.now());
        if (!device) return sendError(res, 404, "equipamento não encontrado");
        sendJson(res, status, deviceJson(*device));
    }

    // `control` and `fleet` are used without a null check: both must be set and outlive the
    // routes. `status` and `historyError` may be left empty.
    ApiContext c_;
    // Held by pointer so that the const methods can still update them; lastList_ does its own
    // locking.
    std::shared_ptr<DeviceListJson> listJson_ = std::make_shared<DeviceListJson>();
    std::shared_ptr<SharedText> lastList_ = std::make_shared<SharedText>();
};

// The texts of the errors the router answers by itself, in Portuguese: for
// the API as JSON, for pages as plain text.
std::string_view errorText(int status) {
    switch (status) {
        case 400: return "requisição inválida";
        case 404: return "recurso não encontrado";
        case 405: return "método não permitido";
        case 413: return "corpo da requisição grande demais";
        default: return "erro na requisição";
    }
}

// Has no text of its own for 413, unlike errorText(), so a page answers that with the default.
std::string_view pageErrorText(int status) {
    switch (status) {
        case 400: return "Requisição inválida.";
        case 404: return "Página não encontrada.";
        case 405: return "Método não permitido.";
        default: return "Erro na requisição.";
    }
}

}  // namespace

// Walks the tree by recursion, as deep as the value is nested. A value that matches none of the
// types tested becomes null.
bj::value stateValueJson(const state::json::Value& value) {
    const auto& data = value.data;
    if (const bool* b = std::get_if<bool>(&data)) return *b;
    if (const double* n = std::get_if<double>(&data)) {
        // Below 2^53 a double holds whole numbers exactly, so 3.0 becomes the integer 3.
        // Fractions, larger numbers, NaN and the infinities fail the test and stay doubles.
        if (*n == std::trunc(*n) && std::fabs(*n) < 0x1p53) return static_cast<std::int64_t>(*n);
        return *n;
    }
    if (const auto* s = std::get_if<std::string>(&data)) return bj::string(*s);
    if (const auto* array = std::get_if<state::json::Value::Array>(&data)) {
        bj::array out;
        out.reserve(array->size());
        for (const auto& item : *array) out.push_back(stateValueJson(item));
        return out;
    }
    if (const auto* object = std::get_if<state::json::Value::Object>(&data)) {
        bj::object out;
        out.reserve(object->size());
        // Assigning by key keeps the last value when a key occurs twice.
        for (const auto& member : *object) out[member.key] = stateValueJson(member.value);
        return out;
    }
    return nullptr;
}

void addApiRoutes(http::Router& router, const ApiContext& context) {
    // The handlers share this one object, which keeps it alive as long as any of them exists and
    // gives them the same cached list.
    auto api = std::make_shared<const Api>(context);
    const auto route = [&router, api](std::string_view method, std::string_view path,
                                      void (Api::*member)(const http::Request&, http::Response&) const) {
        // The stored handler captures the pointer and the method by value. Only the helper around
        // it refers to `router`, and it is not used after this function returns.
        router.add(method, path, [api, member](const http::Request& req, http::Response& res) {
            ((*api).*member)(req, res);
        });
    };
    route("GET", "/api/devices", &Api::list);
    route("POST", "/api/devices", &Api::add);
    route("GET", kDevicePath, &Api::get);
    route("PUT", kDevicePath, &Api::edit);
    route("DELETE", kDevicePath, &Api::remove);
    route("GET", "/api/status", &Api::status);
    addPasteRoute(router, context.control);
}

http::Handler apiHandler(http::Router router) {
    // Copies of the returned handler share one router, which is const from here on, so every route
    // must be added before this call.
    auto shared = std::make_shared<const http::Router>(std::move(router));
    return [shared](const http::Request& req, http::Response& res) {
        const bool api = std::string_view(req.path).starts_with("/api/");
        shared->serve(req, res);
        // Answers below 400, the list's 304 among them, and errors that already have a JSON body
        // pass unchanged.
        if (res.status < 400 || res.header("Content-Type").starts_with("application/json")) return;
        // Copied out before the headers are cleared, since a 405 has to go on naming the permitted
        // methods. The other headers described the body being replaced.
        const std::string allow(res.header("Allow"));
        res.headers.clear();
        if (!allow.empty()) res.setHeader("Allow", allow);
        if (api) return sendError(res, res.status, errorText(res.status));
        http::plainError(res, res.status, pageErrorText(res.status));
    };
}

}  // namespace corvane::monitor::web
