#include "monitor/desktop/notification_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace corvane::monitor::desktop {
namespace {

constexpr std::size_t kNamedInSummary = 3;

// "S19 Sala 2 (127.0.5.1:4028)", or the address alone when it has no name.
std::string deviceLabel(const AlertStart& start) {
    if (start.deviceName.empty() || start.deviceName == start.deviceId) return start.deviceId;
    return start.deviceName + " (" + start.deviceId + ")";
}

std::string shortLabel(const AlertStart& start) {
    return start.deviceName.empty() ? start.deviceId : start.deviceName;
}

std::string counted(long long n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// 5 -> "5 minutos", 1 -> "1 minuto", 2.5 -> "2,5 minutos", 0.5 -> "30 segundos".
std::string duration(double minutes) {
    if (const long long seconds = std::llround(minutes * 60); seconds < 60)
        return counted(std::max(1LL, seconds), "segundo", "segundos");
    const double tenths = std::round(minutes * 10) / 10;
    if (tenths == std::floor(tenths)) return counted(std::llround(tenths), "minuto", "minutos");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f minutos", tenths);
    std::string out = text;
    out[out.find('.')] = ',';
    return out;
}

std::string rounded(double value) { return std::to_string(std::llround(value)); }

bool usable(const std::optional<double>& reading) { return reading && std::isfinite(*reading) && *reading >= 0; }

}  // namespace

std::string_view alertKindName(AlertKind kind) {
    switch (kind) {
        case AlertKind::offline: return "offline";
        case AlertKind::overheat: return "overheat";
        case AlertKind::hashrateLow: return "hashrateLow";
        case AlertKind::poolDead: return "poolDead";
        case AlertKind::fanStopped: return "fanStopped";
    }
    return "offline";
}

std::optional<AlertKind> parseAlertKind(std::string_view name) {
    for (AlertKind kind : {AlertKind::offline, AlertKind::overheat, AlertKind::hashrateLow,
                           AlertKind::poolDead, AlertKind::fanStopped})
        if (alertKindName(kind) == name) return kind;
    return std::nullopt;
}

Notification deviceNotification(const AlertStart& start) {
    const std::string who = deviceLabel(start);
    const bool known = usable(start.reading);
    Notification out;
    out.deviceId = start.deviceId;
    switch (start.kind) {
        case AlertKind::offline:
            out.summary = "Mineradora offline";
            out.body = who + " não responde" + (known ? " há " + duration(*start.reading) : "");
            break;
        case AlertKind::overheat:
            out.summary = "Mineradora superaquecida";
            out.body = known ? who + " chegou a " + rounded(*start.reading) + " °C"
                             : who + " passou do limite de temperatura";
            break;
        case AlertKind::hashrateLow:
            out.summary = "Taxa de hash baixa";
            out.body = known ? who + " está com " + rounded(*start.reading) + "% da taxa de hash esperada"
                             : who + " está abaixo da taxa de hash esperada";
            break;
        case AlertKind::poolDead:
            out.summary = "Pool fora do ar";
            out.body = who + " não tem nenhuma pool ativa";
            break;
        case AlertKind::fanStopped:
            out.summary = "Ventoinha parada";
            out.body = who + " tem uma ventoinha parada enquanto minera";
            break;
    }
    return out;
}

Notification summaryNotification(AlertKind kind, std::span<const AlertStart> starts) {
    const std::string many = counted(static_cast<long long>(starts.size()), "mineradora", "mineradoras");
    const bool one = starts.size() == 1;
    Notification out;
    switch (kind) {
        case AlertKind::offline: out.summary = many + (one ? " ficou offline" : " ficaram offline"); break;
        case AlertKind::overheat: out.summary = many + (one ? " superaqueceu" : " superaqueceram"); break;
        case AlertKind::hashrateLow: out.summary = many + " com taxa de hash baixa"; break;
        case AlertKind::poolDead: out.summary = many + (one ? " ficou sem pool ativa" : " ficaram sem pool ativa"); break;
        case AlertKind::fanStopped: out.summary = many + " com ventoinha parada"; break;
    }
    // "A, B, C e D" or "A, B, C e mais 9".
    const std::size_t named = starts.size() <= kNamedInSummary + 1 ? starts.size() : kNamedInSummary;
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) out.body += (i + 1 == named && named == starts.size()) ? " e " : ", ";
        out.body += shortLabel(starts[i]);
    }
    if (named < starts.size()) out.body += " e mais " + std::to_string(starts.size() - named);
    return out;
}

}  // namespace corvane::monitor::desktop
