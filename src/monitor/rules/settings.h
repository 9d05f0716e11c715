// The user's polling and alert settings: the "settings" object of state.json,
// read leniently from the file and changed strictly through the dashboard.
// That object also holds the installer's members ("startWithSystem", ...);
// mergeInto() writes ours and leaves every other member as it is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace corvane::monitor::rules {

struct Settings {
    double pollSeconds = 10;           // 1..3600, fractions allowed
    double offlineMinutes = 5;         // 0.1..1440, and at least two poll intervals
    double overheatChipCelsius = 90;   // 40..150
    double overheatBoardCelsius = 80;  // 40..150
    double hashrateLowPercent = 80;    // 1..100
    bool notifications = true;

    bool operator==(const Settings&) const = default;
};

// The settings that `settingsObject` holds; a member that is missing, of the
// wrong type or out of range takes its default, and an offline time shorter
// than two poll intervals is raised to two intervals. Never fails.
Settings fromJson(const nlohmann::json& settingsObject);

// `current` with the members of `body` (any subset of ours) applied. Fails,
// changing nothing, with a Portuguese text naming the field and its accepted
// range when a value is out of range or of the wrong type, when a member is
// not one of ours, or when `body` is not an object.
Expected<Settings> applyPatch(const Settings& current, const nlohmann::json& body);

// Our members only, as the API and state.json spell them.
nlohmann::json toJson(const Settings& settings);

// Writes our members into `settingsObject` (made an object if it is not one),
// keeping every other member.
void mergeInto(nlohmann::json& settingsObject, const Settings& settings);

}  // namespace corvane::monitor::rules
