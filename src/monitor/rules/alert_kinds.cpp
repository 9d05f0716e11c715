/*
 * Holds the table of alert kinds, answers lookups in it by enum value or by id, and writes the
 * sentence that explains each rule. Lookup by kind indexes the table directly, while lookup by id
 * scans it. The rule sentences take their figures from the settings and from the constants the
 * tracker and the hashrate window define, so they follow a change there. Figures spelled out in
 * the literals, such as the two readings that end an alert, must be edited together with the rule
 * itself.
 */
#include "monitor/rules/alert_kinds.h"

#include <chrono>
#include <cmath>

#include "monitor/rules/alerts.h"
#include "monitor/rules/display_texts.h"
#include "monitor/rules/hashrate_window.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::rules {
namespace {

// Row order must follow AlertKind, because alertKindInfo() uses the enum value as the index; a
// misplaced row gives an alert another kind's texts. The last two texts of a row begin with a
// space, since they are joined directly to a count and noun.
constexpr std::array<AlertKindInfo, kAlertKindCount> kKinds{{
    {AlertKind::offline, "offline", "Offline", "{device} não responde há {reading}", "{device} não responde",
     " ficou offline", " ficaram offline"},
    {AlertKind::overheat, "overheat", "Superaquecimento", "{device} chegou a {reading}",
     "{device} passou do limite de temperatura", " superaqueceu", " superaqueceram"},
    {AlertKind::hashrateLow, "hashrateLow", "Hashrate baixo", "{device} está com {reading} do hashrate esperado",
     "{device} está abaixo do hashrate esperado", " com hashrate baixo", " com hashrate baixo"},
    {AlertKind::poolDead, "poolDead", "Pool sem resposta", "{device} não tem nenhuma pool ativa",
     "{device} não tem nenhuma pool ativa", " ficou sem pool ativa", " ficaram sem pool ativa"},
    {AlertKind::fanStopped, "fanStopped", "Ventoinha parada", "{device} tem uma ventoinha parada enquanto minera",
     "{device} tem uma ventoinha parada enquanto minera", " com ventoinha parada", " com ventoinha parada"},
    {AlertKind::rebooted, "rebooted", "Reinício", "{device} reiniciou e está ligada há {reading}", "{device} reiniciou",
     " reiniciou", " reiniciaram"},
}};

std::int64_t secondsOf(std::chrono::minutes m) { return std::chrono::seconds(m).count(); }

}  // namespace

std::span<const AlertKindInfo, kAlertKindCount> alertKinds() { return kKinds; }

const AlertKindInfo& alertKindInfo(AlertKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // A value outside the enum, say 6 cast to AlertKind, gets row 0 instead of reading past the
    // array.
    return kKinds[index < kKinds.size() ? index : 0];
}

std::string_view alertKindName(AlertKind kind) { return alertKindInfo(kind).id; }

std::optional<AlertKind> parseAlertKind(std::string_view id) {
    for (const AlertKindInfo& info : kKinds) {
        // The match is exact and case-sensitive: "poolDead" is found, "pooldead" is not.
        if (info.id == id) return info.kind;
    }
    return std::nullopt;
}

std::string_view alertTitle(std::string_view id) {
    const auto kind = parseAlertKind(id);
    return kind ? alertKindInfo(*kind).title : std::string_view("Alerta");
}

std::string alertRule(AlertKind kind, const Settings& settings) {
    // Begins with a semicolon, so the clause before it must not end in a full stop.
    const std::string ends = "; termina depois de duas leituras seguidas sem o problema.";
    switch (kind) {
        case AlertKind::offline:
            // The setting may hold a fraction, so it is turned into seconds before rounding: 1.5
            // minutes becomes 90 seconds.
            return "Quando a mineradora não responde por " +
                   durationText(std::llround(settings.offlineMinutes * 60)) +
                   " (sem conexão, conexão recusada ou tempo esgotado); uma mineradora que responde sem que a "
                   "resposta possa ser lida fica \"Sem leitura\", não offline.";
        case AlertKind::overheat:
            return "Quando o chip mais quente chega a " + celsiusText(settings.overheatChipCelsius) +
                   " ou a placa mais quente a " + celsiusText(settings.overheatBoardCelsius) + ends;
        case AlertKind::hashrateLow:
            return "Quando a média dos últimos " + durationText(secondsOf(HashrateWindow::kRecent)) +
                   " fica abaixo de " + percentText(settings.hashrateLowPercent) +
                   " do hashrate que a mineradora informa como esperado (se ela não informa, do esperado "
                   "informado no dispositivo ou, sem ele, da mediana das últimas 24 h); não vale nos primeiros " + durationText(secondsOf(AlertTracker::kHashrateGrace)) +
                   " depois que a mineradora liga" + ends;
        case AlertKind::poolDead:
            return "Quando nenhuma pool configurada responde, ou a pool em uso não responde" + ends;
        case AlertKind::fanStopped:
            return "Quando, enquanto minera, uma ventoinha está parada (0 RPM) ou giram menos ventoinhas do que as "
                   "instaladas" + ends;
        case AlertKind::rebooted:
            return "Quando o tempo ligado da mineradora volta para trás entre duas leituras (ela reiniciou ou ficou "
                   "sem energia), mesmo com um período offline entre elas; a primeira leitura depois que o agente "
                   "inicia não conta. Termina sozinho na primeira leitura " +
                   durationText(secondsOf(AlertTracker::kRebootedShown)) + " depois do último reinício visto.";
    }
    // Reached only with a value outside the enum.
    return {};
}

}  // namespace corvane::monitor::rules
