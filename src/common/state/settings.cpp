/*
 * Reads and writes the members of the "settings" object as the rows of kSettings describe them.
 * Readers go through member(), which gives nullptr for whatever it cannot reach, and then fall
 * back on the row's default. Writers go through holder(), which makes the enclosing object when
 * needed, and change only the tree in memory. A caller gets the object to write into from
 * settingsObject() and saves the tree itself.
 */
#include "common/state/settings.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

namespace corvane::state {
namespace {

// Every member the agent changes has a default: the dashboard always shows a value.
static_assert(std::ranges::all_of(kSettings, [](const Setting& s) {
    return s.writer != SettingWriter::agent || s.byDefault.has_value();
}));

const json::Value* member(const json::Value* settings, const Setting& setting) {
    if (settings == nullptr || !settings->isObject()) return nullptr;
    if (!setting.within.empty()) {
        settings = json::find(settings->object(), setting.within);
        if (settings == nullptr || !settings->isObject()) return nullptr;
    }
    return json::find(settings->object(), setting.name);
}

// The object a member is set in: `settings` itself, or its `within` member.
json::Value::Object& holder(json::Value::Object& settings, const Setting& setting) {
    if (setting.within.empty()) return settings;
    json::Value* object = json::find(settings, setting.within);
    if (object == nullptr) {
        json::set(settings, setting.within, json::Value{json::Value::Object{}});
        // json::set() returns nothing, so the new member is looked up again to get its address.
        object = json::find(settings, setting.within);
    } else if (!object->isObject()) {
        // Replaces a value of another kind in place, so the member keeps its key and position.
        object->data.emplace<json::Value::Object>();
    }
    return object->object();
}

}  // namespace

const Setting* findSetting(std::string_view name) {
    for (const Setting& row : kSettings) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

bool acceptsNumber(const Setting& setting, double n) {
    if (setting.type == SettingType::boolean) return false;
    if (setting.type == SettingType::wholeNumber && n != std::floor(n)) return false;
    // Both comparisons are false for NaN, so it is refused for a number too.
    return n >= setting.min && n <= setting.max;
}

const json::Value* findSettings(const json::Value::Object& top) { return json::find(top, "settings"); }

json::Value::Object& settingsObject(json::Value::Object& top) {
    json::Value* settings = json::find(top, "settings");
    if (settings == nullptr) {
        json::set(top, "settings", json::Value{json::Value::Object{}});
        settings = json::find(top, "settings");
    } else if (!settings->isObject()) {
        settings->data.emplace<json::Value::Object>();
    }
    // Adding another member to `top` may move this object in memory, so use the reference before
    // doing that.
    return settings->object();
}

std::optional<double> readNumber(const json::Value* settings, const Setting& setting) {
    const json::Value* value = member(settings, setting);
    const double* n = value != nullptr ? std::get_if<double>(&value->data) : nullptr;
    if (n == nullptr) return setting.byDefault;
    if (acceptsNumber(setting, *n)) return *n;
    // With pollSeconds (1 to 3600, default 10), a stored 0.5 reads as 1 and 7200 as 3600, but 0 or
    // -3 falls through to 10.
    if (setting.outOfRange == OutOfRange::nearestEnd && *n > 0) return std::clamp(*n, setting.min, setting.max);
    return setting.byDefault;
}

std::optional<bool> readBoolean(const json::Value* settings, const Setting& setting) {
    const json::Value* value = member(settings, setting);
    // Only a JSON true or false counts; a stored number 1 is not converted and reads as the
    // default.
    if (const bool* b = value != nullptr ? std::get_if<bool>(&value->data) : nullptr) return *b;
    if (!setting.byDefault) return std::nullopt;
    return *setting.byDefault != 0;
}

// Stores the value as given: the range is not checked here, so a caller that needs it checked
// calls acceptsNumber() first.
void setNumber(json::Value::Object& settings, const Setting& setting, double value) {
    json::Value v;
    v.data.emplace<double>(value);
    json::set(holder(settings, setting), setting.name, std::move(v));
}

void setBoolean(json::Value::Object& settings, const Setting& setting, bool value) {
    json::Value v;
    v.data.emplace<bool>(value);
    json::set(holder(settings, setting), setting.name, std::move(v));
}

StartupRecord readStartupRecord(const json::Value* settings) {
    StartupRecord record;
    record.startWithSystem = readBoolean(settings, setting("startWithSystem"));
    // The dereferences here and on the next line rely on both rows having a default in kSettings;
    // without one, a missing member would leave an empty optional. startWithSystem has none, so it
    // stays optional.
    record.startupConfigured = *readBoolean(settings, setting("startupConfigured"));
    record.desktopSetupVersion = *readNumber(settings, setting("desktopSetupVersion"));
    return record;
}

void writeStartupRecord(json::Value::Object& settings, bool startWithSystem) {
    setBoolean(settings, setting("startWithSystem"), startWithSystem);
    setBoolean(settings, setting("startupConfigured"), true);
    setNumber(settings, setting("desktopSetupVersion"), kDesktopSetupVersion);
}

}  // namespace corvane::state
