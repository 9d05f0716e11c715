#include "monitor/state_file.h"

#include <sys/stat.h>

#include <variant>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/state/state_file.h"

namespace corvane::monitor {

Expected<std::string> statePath() { return state::statePath(); }

StartupSetting startupSettingFromJson(std::string_view content) {
    try {
        // Only "settings" is kept: a farm's device list makes the rest large.
        const auto onlySettings = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            return !(depth == 1 && event == nlohmann::json::parse_event_t::key && parsed != "settings");
        };
        const auto state = nlohmann::json::parse(content, onlySettings);
        if (!state.is_object()) return StartupSetting::notConfigured;
        const auto settings = state.find("settings");
        if (settings == state.end() || !settings->is_object()) return StartupSetting::notConfigured;
        const auto value = settings->find("startWithSystem");
        if (value == settings->end() || !value->is_boolean()) return StartupSetting::notConfigured;
        return value->get<bool>() ? StartupSetting::enabled : StartupSetting::disabled;
    } catch (const nlohmann::json::exception&) {
        return StartupSetting::notConfigured;
    }
}

StartupSetting readStartupSetting() {
    const auto path = statePath();
    if (!path) return StartupSetting::notConfigured;
    // Neither through a link nor blocked on a FIFO.
    const auto content = state::readContent(*path);
    if (!content) return StartupSetting::notConfigured;
    return startupSettingFromJson(*content);
}

StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings) {
    if (!settings || !settings->isObject()) return StartupSetting::notConfigured;
    const state::json::Value* value = state::json::find(settings->object(), "startWithSystem");
    const bool* on = value != nullptr ? std::get_if<bool>(&value->data) : nullptr;
    if (on == nullptr) return StartupSetting::notConfigured;
    return *on ? StartupSetting::enabled : StartupSetting::disabled;
}

}  // namespace corvane::monitor
