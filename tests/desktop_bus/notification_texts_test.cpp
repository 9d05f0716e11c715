#include "monitor/desktop/notification_texts.h"

#include <gtest/gtest.h>

namespace corvane::monitor::desktop {
namespace {

TEST(NotificationTexts, NameTheDeviceAndWhatHappened) {
    struct Case {
        AlertKind kind;
        std::string name;
        std::optional<double> reading;
        const char* summary;
        const char* body;
    };
    const Case cases[] = {
        {AlertKind::offline, "S19 Sala 2", 5.0, "Mineradora offline", "S19 Sala 2 (127.0.5.1:4028) não responde há 5 minutos"},
        {AlertKind::offline, "S19 Sala 2", 1.0, "Mineradora offline", "S19 Sala 2 (127.0.5.1:4028) não responde há 1 minuto"},
        {AlertKind::offline, "", 2.5, "Mineradora offline", "127.0.5.1:4028 não responde há 2,5 minutos"},
        {AlertKind::offline, "", 0.5, "Mineradora offline", "127.0.5.1:4028 não responde há 30 segundos"},
        {AlertKind::offline, "", 0.999, "Mineradora offline", "127.0.5.1:4028 não responde há 1 minuto"},
        {AlertKind::offline, "127.0.5.1:4028", std::nullopt, "Mineradora offline", "127.0.5.1:4028 não responde"},
        {AlertKind::overheat, "S9", 95.6, "Mineradora superaquecida", "S9 (127.0.5.1:4028) chegou a 96 °C"},
        {AlertKind::overheat, "S9", std::nullopt, "Mineradora superaquecida",
         "S9 (127.0.5.1:4028) passou do limite de temperatura"},
        {AlertKind::hashrateLow, "S9", 62.4, "Taxa de hash baixa", "S9 (127.0.5.1:4028) está com 62% da taxa de hash esperada"},
        {AlertKind::hashrateLow, "S9", -3.0, "Taxa de hash baixa", "S9 (127.0.5.1:4028) está abaixo da taxa de hash esperada"},
        {AlertKind::poolDead, "S9", std::nullopt, "Pool fora do ar", "S9 (127.0.5.1:4028) não tem nenhuma pool ativa"},
        {AlertKind::fanStopped, "S9", std::nullopt, "Ventoinha parada",
         "S9 (127.0.5.1:4028) tem uma ventoinha parada enquanto minera"},
    };
    for (const Case& c : cases) {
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
    const Case cases[] = {
        {AlertKind::offline, 12, "12 mineradoras ficaram offline", "M1, M2, M3 e mais 9"},
        {AlertKind::offline, 4, "4 mineradoras ficaram offline", "M1, M2, M3 e M4"},
        {AlertKind::offline, 1, "1 mineradora ficou offline", "M1"},
        {AlertKind::overheat, 5, "5 mineradoras superaqueceram", "M1, M2, M3 e mais 2"},
        {AlertKind::hashrateLow, 6, "6 mineradoras com taxa de hash baixa", "M1, M2, M3 e mais 3"},
        {AlertKind::poolDead, 2, "2 mineradoras ficaram sem pool ativa", "M1 e M2"},
        {AlertKind::fanStopped, 7, "7 mineradoras com ventoinha parada", "M1, M2, M3 e mais 4"},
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
        EXPECT_EQ(n.deviceId, "");
    }
}

TEST(NotificationTexts, KindNamesMatchTheApi) {
    for (AlertKind kind : {AlertKind::offline, AlertKind::overheat, AlertKind::hashrateLow, AlertKind::poolDead,
                           AlertKind::fanStopped})
        EXPECT_EQ(parseAlertKind(alertKindName(kind)), kind);
    EXPECT_EQ(alertKindName(AlertKind::hashrateLow), "hashrateLow");
    EXPECT_FALSE(parseAlertKind("Offline"));
}

}  // namespace
}  // namespace corvane::monitor::desktop
