/*
 * Fixes the Portuguese texts for durations, hashrates, temperatures and percentages, and checks
 * the table of alert kinds. Formatted values are compared exactly, while rule sentences are only
 * searched for fragments, so their wording may change around the figures. Those figures come from
 * the Settings passed in, which ties each sentence to the limits in force.
 */
#include "monitor/rules/display_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/rules/alert_kinds.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::rules {
namespace {

TEST(DisplayTexts, DurationsAreNeverDecimalMinutes) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // At most two units are shown, a zero second unit is dropped, and the rest is cut off, not
    // rounded: 86399 s loses its last 59 s. Negative input reads as zero.
    const Case cases[] = {
        {-5, "0 s"},          {1, "1 s"},          {42, "42 s"},         {60, "1 min"},
        {80, "1 min 20 s"},   {300, "5 min"},      {3599, "59 min 59 s"}, {3600, "1 h"},
        {7500, "2 h 05 min"}, {86399, "23 h 59 min"}, {86400, "1 d"},  {273600, "3 d 04 h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(durationText(c.seconds), c.text);
    }
}

TEST(DisplayTexts, HashrateStepsAtAThousandAndTemperaturesKeepOneDecimal) {
    struct Case {
        double hashesPerSecond;
        const char* text;
    };
    // Three significant digits, with the unit chosen after rounding: 999.6 TH/s would round to
    // 1000, so it becomes 1,00 PH/s.
    const Case cases[] = {
        {0, "0,00 H/s"},          {9.87e12, "9,87 TH/s"},   {98.7e12, "98,7 TH/s"},  {987e12, "987 TH/s"},
        {1.23e15, "1,23 PH/s"},   {999.6e12, "1,00 PH/s"},  {9.996e12, "10,0 TH/s"}, {99.96e12, "100 TH/s"},
        {5247e9, "5,25 TH/s"},    {812e12, "812 TH/s"},     {504e6, "504 MH/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hashrateText(c.hashesPerSecond), c.text);
    }
    EXPECT_EQ(celsiusText(72), "72,0 °C");
    EXPECT_EQ(celsiusText(88.46), "88,5 °C");
    EXPECT_EQ(percentText(80), "80%");
    EXPECT_EQ(percentText(82.5), "82,5%");
}

TEST(AlertKinds, OneTableInTheApisOrderWithEachRuleFromTheSettings) {
    const char* const ids[] = {"offline", "overheat", "hashrateLow", "poolDead", "fanStopped", "rebooted"};
    const char* const titles[] = {"Offline", "Superaquecimento", "Hashrate baixo", "Pool sem resposta",
                                  "Ventoinha parada", "Reinício"};
    // Stops the test on a wrong size, since the loop indexes the table by the length of `ids`.
    ASSERT_EQ(alertKinds().size(), std::size(ids));
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        SCOPED_TRACE(ids[i]);
        const AlertKindInfo& info = alertKinds()[i];
        EXPECT_EQ(info.id, ids[i]);
        EXPECT_EQ(info.title, titles[i]);
        EXPECT_EQ(alertKindName(info.kind), ids[i]);
        EXPECT_EQ(parseAlertKind(ids[i]), info.kind);
        EXPECT_EQ(alertTitle(ids[i]), titles[i]);
    }
    // An unknown id gives no kind, but still gets a generic title to show.
    EXPECT_EQ(parseAlertKind("poolDown"), std::nullopt);
    EXPECT_EQ(alertTitle("poolDown"), "Alerta");

    Settings settings;
    // One and a half minutes has to read "1 min 30 s"; the search for ",5 min" below catches a
    // decimal form.
    settings.offlineMinutes = 1.5;
    settings.overheatChipCelsius = 92;
    settings.overheatBoardCelsius = 81.5;
    settings.hashrateLowPercent = 75;
    struct Rule {
        AlertKind kind;
        std::vector<std::string> mentions;
    };
    const Rule rules[] = {
        {AlertKind::offline, {"1 min 30 s", "Sem leitura"}},
        {AlertKind::overheat, {"92,0 °C", "81,5 °C"}},
        {AlertKind::hashrateLow, {"15 min", "75%", "24 h"}},
        {AlertKind::rebooted, {"volta para trás", "15 min"}},
    };
    for (const Rule& rule : rules) {
        const std::string sentence = alertRule(rule.kind, settings);
        SCOPED_TRACE(sentence);
        for (const std::string& part : rule.mentions) EXPECT_NE(sentence.find(part), std::string::npos) << part;
        EXPECT_EQ(sentence.find(",5 min"), std::string::npos);  // no decimal minutes
        EXPECT_EQ(sentence.find("minutos"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::monitor::rules
