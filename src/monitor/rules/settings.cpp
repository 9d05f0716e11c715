/*
 * Converts the polling and alert settings between the state file's JSON, the API's JSON and a
 * plain struct. Two tables tie rows of the shared settings description to struct members, and
 * reading, patching and writing all walk them. An offline time too short for the poll interval is
 * raised when read from the file but refused in a patch. Saving a patched result is left to the
 * caller.
 */
#include "monitor/rules/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <vector>

namespace corvane::monitor::rules {
namespace {

namespace bj = boost::json;

// Where each of our members of the table lives in Settings.
struct NumberField {
    const state::Setting& row;
    // A pointer to member, so the same loop can read or write this setting in whichever Settings
    // object it is given.
    double Settings::*member;
};

// A new number in Settings needs a row here: fromState(), applyPatch(), toJson() and mergeInto()
// reach the numbers only through this table.
const NumberField kNumbers[] = {
    {state::setting("pollSeconds"), &Settings::pollSeconds},
    {state::setting("offlineMinutes"), &Settings::offlineMinutes},
    {state::setting("overheatChipCelsius"), &Settings::overheatChipCelsius},
    {state::setting("overheatBoardCelsius"), &Settings::overheatBoardCelsius},
    {state::setting("hashrateLowPercent"), &Settings::hashrateLowPercent},
    {state::setting("tariff"), &Settings::energyTariff},
};
struct BooleanField {
    const state::Setting& row;
    bool Settings::*member;
};

const BooleanField kBooleans[] = {
    {state::setting("notifications"), &Settings::notifications},
    {state::setting("notifyRebooted"), &Settings::notifyRebooted},
};

// The field named `name` within the object `within` ("" for a member of
// the settings themselves).
const NumberField* numberField(std::string_view name, std::string_view within = {}) {
    // Name and holder must both match, so a field that belongs inside an object is not found when
    // sent at the top level.
    for (const NumberField& field : kNumbers) {
        if (field.row.name == name && field.row.within == within) return &field;
    }
    return nullptr;
}

bool holdsFields(std::string_view within) {
    // The empty name is ruled out because it equals the holder of each top-level number; a member
    // called "" would otherwise pass for an object of fields.
    return !within.empty() && std::ranges::any_of(kNumbers, [&](const NumberField& f) { return f.row.within == within; });
}

// The members of `body` sorted by name, so that of two wrong ones the first
// by name is blamed.
std::vector<const bj::key_value_pair*> byName(const bj::object& body) {
    // The pointers lead into body, so the result is usable only while body lives and is not
    // changed.
    std::vector<const bj::key_value_pair*> out;
    for (const bj::key_value_pair& member : body) out.push_back(&member);
    std::sort(out.begin(), out.end(),
              [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
    return out;
}

Error applyNumber(Settings& next, const NumberField& field, const bj::value& value) {
    // The type is tested first because to_number() throws for a value that is no number. The
    // member is written only after the range check, and an empty Error means success to the
    // callers.
    if (!value.is_number() || !state::acceptsNumber(field.row, value.to_number<double>())) {
        return Error::message(std::string(field.row.refusal));
    }
    next.*field.member = value.to_number<double>();
    return {};
}

const BooleanField* booleanField(std::string_view name) {
    for (const BooleanField& field : kBooleans) {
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
    // The text has a point and two decimals at this stage, so stripping zeros stops at the point
    // at the latest: "150.00" becomes "150." and then "150", with the zero of 150 kept.
    std::string text = buffer;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

// Whole values as integers, so that the API reads "10", not "10.0".
bj::value number(double value) {
    if (value == std::floor(value)) return static_cast<std::int64_t>(value);
    return value;
}

}  // namespace

Settings fromState(const state::json::Value* settings) {
    Settings read;
    // Dereferenced without a test, here and for the booleans, so each row in the two tables must
    // be one for which the reader yields a value even when settings is null.
    for (const NumberField& field : kNumbers) read.*field.member = *state::readNumber(settings, field.row);
    for (const BooleanField& field : kBooleans) read.*field.member = *state::readBoolean(settings, field.row);
    // Done after the loops because it needs both values: with polls every 120 seconds, 3 offline
    // minutes become 4.
    read.offlineMinutes = std::max(read.offlineMinutes, shortestOfflineMinutes(read.pollSeconds));
    return read;
}

Expected<Settings> applyPatch(const Settings& current, const bj::value& body) {
    if (!body.is_object()) return fail(Error::message("Configurações inválidas: envie um objeto JSON."));
    const bj::object& members = body.get_object();
    // All changes go into a copy, so an early return leaves nothing half applied.
    Settings next = current;
    for (const bj::key_value_pair* member : byName(members)) {
        const std::string_view name = member->key();
        const bj::value& value = member->value();
        if (const BooleanField* field = booleanField(name)) {
            if (!value.is_bool()) return fail(Error::message(std::string(field->row.refusal)));
            next.*field->member = value.get_bool();
        } else if (const NumberField* field = numberField(name)) {
            if (Error err = applyNumber(next, *field, value)) return fail(err);
        } else if (holdsFields(name)) {
            // A name that holds fields is not a setting itself, so its value must be an object,
            // whose members are then looked up with that name as their holder.
            if (!value.is_object()) {
                return fail(Error::message("\"" + std::string(name) + "\" deve ser um objeto JSON."));
            }
            for (const bj::key_value_pair* inner : byName(value.get_object())) {
                const NumberField* field = numberField(inner->key(), name);
                if (field == nullptr) {
                    return fail(Error::message("Configuração desconhecida: " + std::string(name) + "." +
                                               std::string(inner->key()) + "."));
                }
                if (Error err = applyNumber(next, *field, inner->value())) return fail(err);
            }
        } else {
            return fail(Error::message("Configuração desconhecida: " + std::string(name) + "."));
        }
    }
    // Checked once all members are applied, so a patch that changes both values is judged by the
    // final pair and not by the order of its members.
    if (next.offlineMinutes < shortestOfflineMinutes(next.pollSeconds)) {
        // Blame the field the user just changed; when both changed, the interval.
        if (members.contains("pollSeconds")) {
            // Half the offline time in seconds is minutes times 60 divided by 2, hence 30: 5
            // minutes allow an interval of up to "150" seconds.
            return fail(Error::message("Intervalo entre consultas inválido: use no máximo metade do tempo para offline (" +
                                       decimal(next.offlineMinutes * 30) + " segundos)."));
        }
        return fail(Error::message("Tempo para offline inválido: use ao menos o dobro do intervalo entre consultas (" +
                                   decimal(next.pollSeconds * 2) + " segundos)."));
    }
    return next;
}

bj::object toJson(const Settings& settings) {
    bj::object out;
    for (const NumberField& field : kNumbers) {
        if (field.row.within.empty()) {
            out[field.row.name] = number(settings.*field.member);
            continue;
        }
        bj::value& holder = out[field.row.within];
        // Indexing a missing member creates it as null, so the first field of a holder makes the
        // object and later ones join it.
        if (!holder.is_object()) holder.emplace_object();
        holder.get_object()[field.row.name] = number(settings.*field.member);
    }
    for (const BooleanField& field : kBooleans) out[field.row.name] = settings.*field.member;
    return out;
}

void mergeInto(state::json::Value::Object& object, const Settings& settings) {
    for (const NumberField& field : kNumbers) state::setNumber(object, field.row, settings.*field.member);
    for (const BooleanField& field : kBooleans) state::setBoolean(object, field.row, settings.*field.member);
}

bool notifiesDesktop(AlertKind kind, const Settings& settings) {
    // Looks only at the switch for this kind; the general notifications switch is not consulted,
    // so the caller has to check it.
    return kind != AlertKind::rebooted || settings.notifyRebooted;
}

}  // namespace corvane::monitor::rules
