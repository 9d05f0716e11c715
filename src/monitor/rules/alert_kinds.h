// The one table of alert kinds: the id the API and /metrics use, the title
// the user reads in the log, the notifications and the tray, and the wording
// of a notification. Everything that names an alert reads it from here, so
// that two screens never call one alert by two names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::monitor::rules {

struct Settings;

enum class AlertKind : std::uint8_t {
    offline,      // no answer (no connection, refused, timed out) for offlineMinutes
    overheat,     // hottest chip or board at or above its limit
    hashrateLow,  // 15-minute mean below the limit's share of the expected hashrate
    poolDead,     // pools listed and none alive, or the active one dead
    fanStopped,   // while hashing, a fan at 0 RPM or fewer turning than fitted
    // An event rather than a condition: the miner's uptime went backwards
    // between two readings (it restarted or lost power).
    rebooted,
};
inline constexpr std::size_t kAlertKindCount = 6;

struct AlertKindInfo {
    AlertKind kind;
    std::string_view id;     // API and /metrics: "offline", "overheat", ...
    std::string_view title;  // "Offline", "Superaquecimento", ...
    // A notification's body: "{device}" becomes the device, "{reading}" the
    // reading behind the alert; `bodyUnknown` where the reading is unknown.
    std::string_view body;
    std::string_view bodyUnknown;
    // The summary of many devices at once: "3 mineradoras" + one of these.
    std::string_view manyOne;
    std::string_view manyMore;
};

// Every kind, in the order of AlertKind (the API's fixed order).
std::span<const AlertKindInfo, kAlertKindCount> alertKinds();
const AlertKindInfo& alertKindInfo(AlertKind kind);

// "offline", "overheat", "hashrateLow", "poolDead", "fanStopped", "rebooted", and back
// (nothing for another text).
std::string_view alertKindName(AlertKind kind);
std::optional<AlertKind> parseAlertKind(std::string_view id);
// The kind's title; "Alerta" for an id no kind has (an old log row).
std::string_view alertTitle(std::string_view id);

// One sentence stating the kind's rule with `settings`' values (its window,
// grace and baseline), for the settings page.
std::string alertRule(AlertKind kind, const Settings& settings);

}  // namespace corvane::monitor::rules
