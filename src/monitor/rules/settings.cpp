#include "monitor/rules/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::monitor::rules {
namespace {

using nlohmann::json;

// Where each of our members of the table lives in Settings.
struct NumberField {
    const state::Setting& row;
    double Settings::*member;
};

const NumberField kNumbers[] = {
    {state::setting("pollSeconds"), &Settings::pollSeconds},
    {state::setting("offlineMinutes"), &Settings::offlineMinutes},
    {state::setting("overheatChipCelsius"), &Settings::overheatChipCelsius},
    {state::setting("overheatBoardCelsius"), &Settings::overheatBoardCelsius},
    {state::setting("hashrateLowPercent"), &Settings::hashrateLowPercent},
};
constexpr const state::Setting& kNotifications = state::setting("notifications");

const NumberField* numberField(std::string_view name) {
    for (const NumberField& field : kNumbers) {
        if (field.row.name == name) return &field;
    }
    return nullptr;
}

// The fleet counts a device offline after two missed intervals; an offline
// alert any sooner would fire for a device that merely has not been asked.
double shortestOfflineMinutes(double pollSeconds) { return 2 * pollSeconds / 60; }

// "150", "0,5", "2,25": at most two decimals, Brazilian decimal comma.
std::string decimal(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", std::round(value * 100) / 100);
    std::string text = buffer;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

// Whole values as integers, so that the API reads "10", not "10.0".
json number(double value) {
    if (value == std::floor(value)) return static_cast<std::int64_t>(value);
    return value;
}

}  // namespace

Settings fromState(const state::json::Value* settings) {
    Settings read;
    for (const NumberField& field : kNumbers) read.*field.member = *state::readNumber(settings, field.row);
    read.notifications = *state::readBoolean(settings, kNotifications);
    read.offlineMinutes = std::max(read.offlineMinutes, shortestOfflineMinutes(read.pollSeconds));
    return read;
}

Expected<Settings> applyPatch(const Settings& current, const json& body) {
    if (!body.is_object()) return fail(Error::message("Configurações inválidas: envie um objeto JSON."));
    Settings next = current;
    for (const auto& [name, value] : body.items()) {
        if (name == kNotifications.name) {
            if (!value.is_boolean()) return fail(Error::message(std::string(kNotifications.refusal)));
            next.notifications = value.get<bool>();
        } else if (const NumberField* field = numberField(name)) {
            if (!value.is_number() || !state::acceptsNumber(field->row, value.get<double>())) {
                return fail(Error::message(std::string(field->row.refusal)));
            }
            next.*field->member = value.get<double>();
        } else {
            return fail(Error::message("Configuração desconhecida: " + name + "."));
        }
    }
    if (next.offlineMinutes < shortestOfflineMinutes(next.pollSeconds)) {
        // Blame the field the user just changed; when both changed, the interval.
        if (body.contains("pollSeconds")) {
            return fail(Error::message("Intervalo entre consultas inválido: use no máximo metade do tempo para offline (" +
                                       decimal(next.offlineMinutes * 30) + " segundos)."));
        }
        return fail(Error::message("Tempo para offline inválido: use ao menos o dobro do intervalo entre consultas (" +
                                   decimal(next.pollSeconds * 2) + " segundos)."));
    }
    return next;
}

json toJson(const Settings& settings) {
    json out = json::object();
    for (const NumberField& field : kNumbers) out[std::string(field.row.name)] = number(settings.*field.member);
    out[std::string(kNotifications.name)] = settings.notifications;
    return out;
}

void mergeInto(state::json::Value::Object& object, const Settings& settings) {
    for (const NumberField& field : kNumbers) state::setNumber(object, field.row, settings.*field.member);
    state::setBoolean(object, kNotifications, settings.notifications);
}

}  // namespace corvane::monitor::rules
