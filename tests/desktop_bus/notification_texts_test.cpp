/*
 * Checks the Portuguese wording of desktop alerts by exact comparison, so a changed space, comma
 * or plural fails. A lone alert goes through deviceNotification(), which builds the body from the
 * device's name, address and optional reading; several of one kind go through
 * summaryNotification(), which counts them and names the first few. The kind names are checked by
 * turning them into text and back.
 */
#include "monitor/desktop/notification_texts.h"

#include <gtest/gtest.h>

namespace corvane::monitor::desktop {
namespace {

TEST(NotificationTexts, NameTheDeviceAndWhatHappened) {
    struct Case {
        AlertKind kind;
        std::string name;
        // The unit depends on the kind: minutes for offline, degrees Celsius for overheat, percent
        // of the expected hashrate for hashrateLow, and seconds since the start for rebooted. When
        // empty, the body says what happened without a figure.
        std::optional<double> reading;
        const char* summary;
        const char* body;
    };
    // Offline times are rounded to whole seconds before they are split: 1.3333 min is 79.998 s, so
    // 80 s or 1 min 20 s, and 0.999 min is 59.94 s, so 1 min and not 60 s. A name that is empty or
    // equal to the address leaves just the address, and a negative hashrate reading counts as
    // none.
    const Case cases[] = {
        {AlertKind::offline, "S19 Sala 2", 5.0, "Offline", "S19 Sala 2 (127.0.5.1:4028) não responde há 5 min"},
        {AlertKind::offline, "S19 Sala 2", 1.0, "Offline", "S19 Sala 2 (127.0.5.1:4028) não responde há 1 min"},
        // Never decimal minutes.
        {AlertKind::offline, "", 1.3333, "Offline", "127.0.5.1:4028 não responde há 1 min 20 s"},
        {AlertKind::offline, "", 2.5, "Offline", "127.0.5.1:4028 não responde há 2 min 30 s"},
        {AlertKind::offline, "", 125.0, "Offline", "127.0.5.1:4028 não responde há 2 h 05 min"},
        {AlertKind::offline, "", 0.5, "Offline", "127.0.5.1:4028 não responde há 30 s"},
        {AlertKind::offline, "", 0.999, "Offline", "127.0.5.1:4028 não responde há 1 min"},
        {AlertKind::offline, "127.0.5.1:4028", std::nullopt, "Offline", "127.0.5.1:4028 não responde"},
        {AlertKind::overheat, "S9", 95.6, "Superaquecimento", "S9 (127.0.5.1:4028) chegou a 95,6 °C"},
        {AlertKind::overheat, "S9", 96, "Superaquecimento", "S9 (127.0.5.1:4028) chegou a 96,0 °C"},
        {AlertKind::overheat, "S9", std::nullopt, "Superaquecimento",
         "S9 (127.0.5.1:4028) passou do limite de temperatura"},
        {AlertKind::hashrateLow, "S9", 62.4, "Hashrate baixo", "S9 (127.0.5.1:4028) está com 62% do hashrate esperado"},
        {AlertKind::hashrateLow, "S9", -3.0, "Hashrate baixo", "S9 (127.0.5.1:4028) está abaixo do hashrate esperado"},
        {AlertKind::poolDead, "S9", std::nullopt, "Pool sem resposta", "S9 (127.0.5.1:4028) não tem nenhuma pool ativa"},
        {AlertKind::fanStopped, "S9", std::nullopt, "Ventoinha parada",
         "S9 (127.0.5.1:4028) tem uma ventoinha parada enquanto minera"},
        {AlertKind::rebooted, "S9", 95.0, "Reinício", "S9 (127.0.5.1:4028) reiniciou e está ligada há 1 min 35 s"},
        {AlertKind::rebooted, "S9", std::nullopt, "Reinício", "S9 (127.0.5.1:4028) reiniciou"},
    };
    for (const Case& c : cases) {
        // The body tells the cases apart, as the summary repeats within a kind.
        SCOPED_TRACE(c.body);
        const Notification n = deviceNotification({"127.0.5.1:4028", c.name, c.kind, {}, c.reading});
        EXPECT_EQ(n.summary, c.summary);
        EXPECT_EQ(n.body, c.body);
        EXPECT_EQ(n.deviceId, "127.0.5.1:4028");
    }
}

TEST(NotificationTexts, SummariesCountAndNameTheFirstDevices) {
    struct Case {
        AlertKind kind;
        int count;
        const char* summary;
        const char* body;
    };
    // Up to four names are written out; beyond that three are named and the rest counted, so 12
    // devices give M1, M2, M3 and 12 - 3 = 9 more.
    const Case cases[] = {
        {AlertKind::offline, 12, "12 mineradoras ficaram offline", "M1, M2, M3 e mais 9"},
        {AlertKind::offline, 4, "4 mineradoras ficaram offline", "M1, M2, M3 e M4"},
        {AlertKind::offline, 1, "1 mineradora ficou offline", "M1"},
        {AlertKind::overheat, 5, "5 mineradoras superaqueceram", "M1, M2, M3 e mais 2"},
        {AlertKind::hashrateLow, 6, "6 mineradoras com hashrate baixo", "M1, M2, M3 e mais 3"},
        {AlertKind::poolDead, 2, "2 mineradoras ficaram sem pool ativa", "M1 e M2"},
        {AlertKind::fanStopped, 7, "7 mineradoras com ventoinha parada", "M1, M2, M3 e mais 4"},
        {AlertKind::rebooted, 30, "30 mineradoras reiniciaram", "M1, M2, M3 e mais 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        std::vector<AlertStart> starts;
        for (int i = 1; i <= c.count; ++i) {
            const std::string n = std::to_string(i);
            starts.push_back({"127.0.5." + n + ":4028", std::string("M").append(n), c.kind, {}, {}});
        }
        const Notification n = summaryNotification(c.kind, starts);
        EXPECT_EQ(n.summary, c.summary);
        EXPECT_EQ(n.body, c.body);
        // No single device stands for a summary, not even with a count of 1.
        EXPECT_EQ(n.deviceId, "");
    }
}

TEST(NotificationTexts, KindNamesMatchTheApi) {
    for (AlertKind kind : {AlertKind::offline, AlertKind::overheat, AlertKind::hashrateLow, AlertKind::poolDead,
                           AlertKind::fanStopped})
        EXPECT_EQ(parseAlertKind(alertKindName(kind)), kind);
    // The round trip alone would still pass if both functions changed together; the literal fixes
    // the spelling.
    EXPECT_EQ(alertKindName(AlertKind::hashrateLow), "hashrateLow");
    // Parsing is case-sensitive, and a name it does not know gives an empty result.
    EXPECT_FALSE(parseAlertKind("Offline"));
}

}  // namespace
}  // namespace corvane::monitor::desktop
