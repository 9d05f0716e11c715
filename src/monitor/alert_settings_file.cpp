/*
 * Loads and stores the alert rules kept under "settings" in the state file. Reading converts the
 * stored value to JSON and leaves its interpretation to rules::fromJson, while saving changes that
 * one member inside a state::update callback and leaves the other top-level members as they were.
 */
#include "monitor/alert_settings_file.h"

#include <nlohmann/json.hpp>

#include "common/state/state_file.h"
#include "monitor/web/api.h"

namespace corvane::monitor {

rules::Settings readAlertSettings(const Expected<std::string>& path) {
    // No path, a failed read or a top level that is not an object all end in rules::fromJson of an
    // empty object, so the caller gets settings and no error.
    if (!path) return rules::fromJson(nlohmann::json::object());
    const auto top = state::read(*path);
    if (!top || !top->isObject()) return rules::fromJson(nlohmann::json::object());
    const state::json::Value* settings = state::json::find(top->object(), "settings");
    return alertSettingsFrom(settings != nullptr ? std::optional(*settings) : std::nullopt);
}

rules::Settings alertSettingsFrom(const std::optional<state::json::Value>& settings) {
    return rules::fromJson(settings ? web::stateValueJson(*settings) : nlohmann::json::object());
}

Error saveAlertSettings(const Expected<std::string>& path, const rules::Settings& settings) {
    if (!path) return Error::wrap("não foi possível salvar as configurações: %w", path.error());
    const auto saved = state::update(*path, [&settings](state::json::Value::Object& top) {
        state::json::Value object;
        // Starts from a copy of the stored object so that members not set below survive the save;
        // a missing or non-object "settings" gives way to a new object.
        if (const state::json::Value* old = state::json::find(top, "settings"); old != nullptr && old->isObject()) {
            object = *old;
        } else {
            object.data.emplace<state::json::Value::Object>();
        }
        const auto number = [](double n) {
            state::json::Value v;
            v.data = n;
            return v;
        };
        state::json::Value notifications;
        notifications.data = settings.notifications;
        // Taken only once object is known to hold an Object, and last used before object is moved
        // into top.
        auto& members = object.object();
        state::json::set(members, "pollSeconds", number(settings.pollSeconds));
        state::json::set(members, "offlineMinutes", number(settings.offlineMinutes));
        state::json::set(members, "overheatChipCelsius", number(settings.overheatChipCelsius));
        state::json::set(members, "overheatBoardCelsius", number(settings.overheatBoardCelsius));
        state::json::set(members, "hashrateLowPercent", number(settings.hashrateLowPercent));
        state::json::set(members, "notifications", std::move(notifications));
        state::json::set(top, "settings", std::move(object));
        return Error{};
    });
    if (!saved) return Error::wrap("não foi possível salvar as configurações: %w", saved.error());
    return {};
}

}  // namespace corvane::monitor
