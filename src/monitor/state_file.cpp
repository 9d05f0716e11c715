/*
 * Maps the recorded start-up preference to the status shown, keeping a missing value apart from an
 * explicit false, which reads as disabled.
 */
#include "monitor/state_file.h"

#include "common/state/settings.h"

namespace corvane::monitor {

StartupSetting startupSettingFrom(const std::optional<state::json::Value>& settings) {
    const std::optional<bool> on = state::readStartupRecord(settings ? &*settings : nullptr).startWithSystem;
    if (!on) return StartupSetting::notConfigured;
    return *on ? StartupSetting::enabled : StartupSetting::disabled;
}

}  // namespace corvane::monitor
