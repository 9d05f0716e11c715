/*
 * Builds the wording of a notification from the title and body formats that the table holds for
 * each alert kind. deviceNotification fills one device's label and reading into the body, and
 * falls back to the body for an unknown reading when there is none to show. summaryNotification
 * counts the devices instead and names the first few.
 */
#include "monitor/desktop/notification_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "monitor/rules/display_texts.h"

namespace corvane::monitor::desktop {
namespace {

constexpr std::size_t kNamedInSummary = 3;

// "S19 Sala 2 (127.0.5.1:4028)", or the address alone when it has no name.
std::string deviceLabel(const AlertStart& start) {
    // A name equal to the address would otherwise show the address twice.
    if (start.deviceName.empty() || start.deviceName == start.deviceId) return start.deviceId;
    return start.deviceName + " (" + start.deviceId + ")";
}

std::string shortLabel(const AlertStart& start) {
    return start.deviceName.empty() ? start.deviceId : start.deviceName;
}

std::string counted(long long n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The reading as the kind's text shows it.
std::string readingText(AlertKind kind, double reading) {
    switch (kind) {
        // The reading is in minutes and durationText is given seconds here: 1.5 becomes 90.
        case AlertKind::offline: return rules::durationText(std::llround(reading * 60));
        case AlertKind::overheat: return rules::celsiusText(reading);
        case AlertKind::hashrateLow: return std::to_string(std::llround(reading)) + "%";
        case AlertKind::rebooted: return rules::durationText(std::llround(reading));
        // The empty text makes deviceNotification choose the body without a reading.
        default: return {};
    }
}

std::string filled(std::string_view format, const std::string& device, const std::string& reading) {
    std::string out(format);
    for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"{device}", device},
                                     std::pair<std::string_view, const std::string&>{"{reading}", reading}}) {
        // Replaces the first occurrence only; a format without the placeholder stays as it is.
        if (const auto at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
    }
    return out;
}

// NaN, infinite and negative readings count as unknown, which also keeps them away from llround,
// whose result for NaN or infinity is unspecified.
bool usable(const std::optional<double>& reading) { return reading && std::isfinite(*reading) && *reading >= 0; }

}  // namespace

Notification deviceNotification(const AlertStart& start) {
    const rules::AlertKindInfo& info = rules::alertKindInfo(start.kind);
    const bool known = usable(start.reading);
    const std::string reading = known ? readingText(start.kind, *start.reading) : std::string();
    Notification out;
    out.deviceId = start.deviceId;
    out.summary = std::string(info.title);
    out.body = filled(known && !reading.empty() ? info.body : info.bodyUnknown, deviceLabel(start), reading);
    return out;
}

Notification summaryNotification(AlertKind kind, std::span<const AlertStart> starts) {
    const std::string many = counted(static_cast<long long>(starts.size()), "mineradora", "mineradoras");
    const bool one = starts.size() == 1;
    const rules::AlertKindInfo& info = rules::alertKindInfo(kind);
    Notification out;
    out.summary = many + std::string(one ? info.manyOne : info.manyMore);
    // "A, B, C e D" or "A, B, C e mais 9".
    const std::size_t named = starts.size() <= kNamedInSummary + 1 ? starts.size() : kNamedInSummary;
    for (std::size_t i = 0; i < named; ++i) {
        // " e " joins the last name only when nobody is left out; otherwise the count after the
        // loop brings its own " e ".
        if (i > 0) out.body += (i + 1 == named && named == starts.size()) ? " e " : ", ";
        out.body += shortLabel(starts[i]);
    }
    if (named < starts.size()) out.body += " e mais " + std::to_string(starts.size() - named);
    return out;
}

}  // namespace corvane::monitor::desktop
