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

struct NumberField {
    std::string_view name;
    double Settings::*member;
    double min;
    double max;
    std::string_view refusal;  // names the field as the settings page labels it
};

constexpr NumberField kNumbers[] = {
    {"pollSeconds", &Settings::pollSeconds, 1, 3600,
     "Intervalo entre consultas inválido: use um número de 1 a 3600 segundos."},
    {"offlineMinutes", &Settings::offlineMinutes, 0.1, 1440,
     "Tempo para offline inválido: use um número de 0,1 a 1440 minutos."},
    {"overheatChipCelsius", &Settings::overheatChipCelsius, 40, 150,
     "Limite de temperatura do chip inválido: use um número de 40 a 150 °C."},
    {"overheatBoardCelsius", &Settings::overheatBoardCelsius, 40, 150,
     "Limite de temperatura da placa inválido: use um número de 40 a 150 °C."},
    {"hashrateLowPercent", &Settings::hashrateLowPercent, 1, 100,
     "Limite de hashrate baixo inválido: use um número de 1 a 100%."},
};
constexpr std::string_view kNotifications = "notifications";

const NumberField* numberField(std::string_view name) {
    for (const NumberField& field : kNumbers) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

bool inRange(const json& value, const NumberField& field) {
    if (!value.is_number()) return false;
    const double n = value.get<double>();
    return n >= field.min && n <= field.max;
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

// Whole values as integers, so that the file and the API read "10", not "10.0".
json number(double value) {
    if (value == std::floor(value)) return static_cast<std::int64_t>(value);
    return value;
}

}  // namespace

Settings fromJson(const json& settingsObject) {
    Settings settings;
    if (!settingsObject.is_object()) return settings;
    for (const NumberField& field : kNumbers) {
        const auto found = settingsObject.find(field.name);
        if (found != settingsObject.end() && inRange(*found, field)) settings.*field.member = found->get<double>();
    }
    const auto notifications = settingsObject.find(kNotifications);
    if (notifications != settingsObject.end() && notifications->is_boolean()) {
        settings.notifications = notifications->get<bool>();
    }
    settings.offlineMinutes = std::max(settings.offlineMinutes, shortestOfflineMinutes(settings.pollSeconds));
    return settings;
}

Expected<Settings> applyPatch(const Settings& current, const json& body) {
    if (!body.is_object()) return fail(Error::message("Configurações inválidas: envie um objeto JSON."));
    Settings next = current;
    for (const auto& [name, value] : body.items()) {
        if (name == kNotifications) {
            if (!value.is_boolean()) return fail(Error::message("Notificações: use verdadeiro ou falso."));
            next.notifications = value.get<bool>();
        } else if (const NumberField* field = numberField(name)) {
            if (!inRange(value, *field)) return fail(Error::message(std::string(field->refusal)));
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
    mergeInto(out, settings);
    return out;
}

void mergeInto(json& settingsObject, const Settings& settings) {
    if (!settingsObject.is_object()) settingsObject = json::object();
    for (const NumberField& field : kNumbers) settingsObject[std::string(field.name)] = number(settings.*field.member);
    settingsObject[std::string(kNotifications)] = settings.notifications;
}

}  // namespace corvane::monitor::rules
