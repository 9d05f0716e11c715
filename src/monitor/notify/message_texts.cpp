/*
 * Builds the Portuguese texts for single alerts, mass alerts, the settings page's test and the
 * daily summary, and fills in the Message around each text. The builders keep no state: everything
 * comes from their arguments, the table of alert kinds and the desktop wording functions. The
 * alert and summary builders write the title first and reuse it in the text or repeat its words
 * there. All times pass through localTimeText, and the daily summary cuts that result by position,
 * so its layout can't change alone.
 */
#include "monitor/notify/message_texts.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "monitor/desktop/notification_texts.h"
#include "monitor/rules/display_texts.h"

namespace corvane::monitor::notify {
namespace {

// Falls back to the bare id when there is no name or the name only repeats it, so a text never
// reads "A7 (A7)". A device named "Rig" with id "A7" gives "Rig (A7)".
std::string deviceLabel(const desktop::AlertStart& start) {
    if (start.deviceName.empty() || start.deviceName == start.deviceId) return start.deviceId;
    return start.deviceName + " (" + start.deviceId + ")";
}

// Counts from a to b, so swapped arguments give a negative number. The cast drops the fraction:
// 59.9 s counts as 59.
std::int64_t secondsBetween(WallClock::time_point a, WallClock::time_point b) {
    return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

// Alerts that cost money (no hashing, or damage) ring louder.
int priorityOf(rules::AlertKind kind) {
    switch (kind) {
        case rules::AlertKind::offline:
        case rules::AlertKind::overheat:
        case rules::AlertKind::fanStopped: return 4;
        default: return 3;
    }
}

// Swaps the point for the decimal comma used in Portuguese: 12.34 with one decimal gives "12,3".
// No thousands separator is added.
std::string decimalComma(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

}  // namespace

std::string localTimeText(WallClock::time_point t) {
    const std::time_t seconds = WallClock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The result has 16 characters for a four-digit year: the date in the first 10, a space, then
    // the time from position 11. dailySummaryMessage relies on these positions.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M", &local);
    return buffer;
}

Message alertMessage(const AlertNote& note) {
    const desktop::AlertStart& start = note.start;
    const rules::AlertKindInfo& info = rules::alertKindInfo(start.kind);
    Message m;
    m.kind = std::string(info.id);
    m.device = start.deviceId;
    m.name = start.deviceName;
    m.group = note.group;
    m.started = start.raisedAt;
    m.ended = note.ended;
    // An end is news but not urgent, so it drops to 3 even for a kind that started at 4.
    m.priority = note.ended ? 3 : priorityOf(start.kind);
    // Carries its own leading line break, so an alert without a group leaves no blank line in
    // either text.
    const std::string where = note.group.empty() ? std::string() : "\nGrupo: " + note.group;
    if (!note.ended) {
        m.event = "started";
        m.title = std::string(info.title);
        m.text = m.title + ": " + desktop::deviceNotification(start).body + "." + where + "\nDesde " +
                 localTimeText(start.raisedAt) + ".";
    } else {
        m.event = "ended";
        m.title = std::string(info.title) + " resolvido";
        m.text = m.title + ": " + deviceLabel(start) + " voltou ao normal depois de " +
                 rules::durationText(secondsBetween(start.raisedAt, *note.ended)) + "." + where + "\nDe " +
                 localTimeText(start.raisedAt) + " a " + localTimeText(*note.ended) + ".";
    }
    return m;
}

// Doesn't sort: the start shown is the first note's and the end is the last note's, so the order
// of `notes` decides both times. Device, name and group stay unset because the message speaks for
// many devices.
Message massMessage(rules::AlertKind kind, std::span<const AlertNote> notes, bool ended) {
    std::vector<desktop::AlertStart> starts;
    for (const AlertNote& note : notes) starts.push_back(note.start);
    const desktop::Notification summary = desktop::summaryNotification(kind, starts);
    const rules::AlertKindInfo& info = rules::alertKindInfo(kind);
    Message m;
    m.event = ended ? "ended" : "started";
    m.kind = std::string(info.id);
    m.priority = ended ? 3 : priorityOf(kind);
    if (!notes.empty()) m.started = notes.front().start.raisedAt;
    if (!ended) {
        m.title = summary.summary;
        m.text = summary.summary + ": " + summary.body + ".\nDesde " + localTimeText(notes.front().start.raisedAt) + ".";
    } else {
        m.ended = notes.empty() ? std::nullopt : notes.back().ended;
        m.title = std::string(info.title) + " resolvido em " + std::to_string(notes.size()) + " mineradoras";
        m.text = m.title + ": " + summary.body + ".";
        // The closing time is left out when the last note carries no end.
        if (m.ended) m.text += "\nÀs " + localTimeText(*m.ended) + ".";
    }
    return m;
}

Message testMessage(WallClock::time_point now) {
    Message m;
    m.event = "test";
    m.title = "Teste do Corvane Monitor";
    m.text = "Teste do Corvane Monitor: as notificações das suas mineradoras chegam aqui. Enviado em " +
             localTimeText(now) + ".";
    m.started = now;
    return m;
}

Message dailySummaryMessage(const DayFigures& day) {
    Message m;
    m.event = "summary";
    m.kind = "daily";
    m.title = "Resumo do dia";
    m.started = day.from;
    m.ended = day.to;
    m.priority = 2;
    // With from at 18/12/2026 00:00 and to at 23:59 this reads "Resumo do dia 18/12/2026 (até
    // 23:59):".
    std::string text = "Resumo do dia " + localTimeText(day.from).substr(0, 10) + " (até " +
                       localTimeText(day.to).substr(11) + "):\n";
    text += "Hashrate médio: " + (day.averageHashrate ? rules::hashrateText(*day.averageHashrate) : "sem histórico") + "\n";
    text += "Mineradoras: " + std::to_string(day.online) + " online, " + std::to_string(day.offline) + " offline\n";
    if (day.alerts.empty()) {
        text += "Alertas: nenhum";
    } else {
        text += "Alertas:";
        bool first = true;
        for (const auto& [kind, count] : day.alerts) {
            // The first kind follows the colon after a space and the later ones after a comma, as
            // in "Alertas: X 2, Y 1".
            text += (first ? " " : ", ") + std::string(rules::alertKindInfo(kind).title) + " " + std::to_string(count);
            first = false;
        }
    }
    if (day.energyKWh) text += "\nEnergia: " + decimalComma(*day.energyKWh, 1) + " kWh";
    m.text = text;
    return m;
}

}  // namespace corvane::monitor::notify
