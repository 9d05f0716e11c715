// The user's polling and alert settings: the agent's members of the
// "settings" object of state.json (their ranges, defaults and refusals are
// the table in common/state/settings.h), read leniently from the file and
// changed strictly through the dashboard. That object also holds the
// installer's members ("startWithSystem", ...); mergeInto() writes ours and
// leaves every other member as it is.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/state/settings.h"
#include "common/state/state_json.h"
#include "monitor/rules/alert_kinds.h"

namespace corvane::monitor::rules {

struct Settings {
    double pollSeconds = *state::setting("pollSeconds").byDefault;
    double offlineMinutes = *state::setting("offlineMinutes").byDefault;  // at least two poll intervals
    double overheatChipCelsius = *state::setting("overheatChipCelsius").byDefault;
    double overheatBoardCelsius = *state::setting("overheatBoardCelsius").byDefault;
    double hashrateLowPercent = *state::setting("hashrateLowPercent").byDefault;
    bool notifications = *state::setting("notifications").byDefault != 0;
    double energyTariff = *state::setting("tariff").byDefault;  // R$ per kWh, "energy": {"tariff"}
    // Desktop notifications of `rebooted` too (only while `notifications`).
    bool notifyRebooted = *state::setting("notifyRebooted").byDefault != 0;

    bool operator==(const Settings&) const = default;
};

// The settings that `settings` (state.json's "settings" member as read, or
// nullptr) holds, each member read leniently (state::readNumber); an offline
// time shorter than two poll intervals is raised to two intervals. Never fails.
Settings fromState(const state::json::Value* settings);

// `current` with the members of `body` (any subset of ours; those within an
// object, such as "energy": {"tariff"}, as a subset of that object) applied. Fails,
// changing nothing, with a Portuguese text naming the field and its accepted
// range when a value is out of range or of the wrong type, when a member is
// not one of ours, or when `body` is not an object; of two wrong members the
// first by name is blamed.
Expected<Settings> applyPatch(const Settings& current, const boost::json::value& body);

// Whether an alert of `kind` that starts becomes a desktop notification
// (the notification policy's limits still apply).
bool notifiesDesktop(AlertKind kind, const Settings& settings);

// Our members only, as the API spells them; whole values as integers.
boost::json::object toJson(const Settings& settings);

// Writes our members into `object` (the "settings" object of state.json,
// state::settingsObject()), keeping every other member.
void mergeInto(state::json::Value::Object& object, const Settings& settings);

}  // namespace corvane::monitor::rules
