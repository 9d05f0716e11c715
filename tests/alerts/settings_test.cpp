/*
 * Checks the three ways settings cross a JSON boundary: read from stored state, changed by a
 * patch, and written back out. Stored values are read leniently, so a bad member falls back or is
 * clamped and the rest still count, while a patch is refused as a whole with a Portuguese text
 * saying what is wrong. Both paths keep one rule between two members: the offline time is at least
 * two poll intervals. The table tests compare whole Settings objects, so a member changed by
 * accident fails too. The last test covers which alert kinds reach the desktop.
 */
#include "monitor/rules/settings.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/state/state_json.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::rules {
namespace {

using json = boost::json::value;

// Starts from the defaults and lets the callback change a few members, so an expected value names
// only what differs and stays right when an unrelated default changes.
Settings with(const std::function<void(Settings&)>& change) {
    Settings settings;
    change(settings);
    return settings;
}

// The settings a "settings" member holding `object` reads as.
Settings fromStored(const json& object) {
    // The tests build their input with Boost.JSON, but fromState takes the state parser's own
    // value type, so the object goes through text to get from one to the other.
    const auto stored = state::json::parse(boost::json::serialize(object));
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
    // stand in a function that returns Settings.
    EXPECT_TRUE(stored) << object;
    return stored ? fromState(&*stored) : Settings{};
}

// A member that is missing, of the wrong type or out of range does not spoil its neighbours. Only
// pollSeconds is clamped to its range (0.5 becomes 1); an offline time of 2000 goes back to its
// default instead of to 1440.
TEST(SettingsFromState, TakesValidMembersAndDefaultsTheRest) {
    struct Case {
        const char* name;
        json object;
        Settings expected;
    };
    const Case cases[] = {
        {"empty", boost::json::object(), Settings{}},
        {"not an object", boost::json::array({1, 2}), Settings{}},
        {"null", nullptr, Settings{}},
        {"every member, fractions kept",
         json{{"pollSeconds", 2.5}, {"offlineMinutes", 0.5}, {"overheatChipCelsius", 85.5},
              {"overheatBoardCelsius", 70}, {"hashrateLowPercent", 66.6}, {"notifications", false}},
         Settings{2.5, 0.5, 85.5, 70, 66.6, false}},
        {"the installer's members are not ours",
         json{{"startWithSystem", true}, {"startupConfigured", true}, {"desktopSetupVersion", 3}, {"pollSeconds", 30}},
         with([](Settings& s) { s.pollSeconds = 30; })},
        {"wrong types",
         json{{"pollSeconds", "30"}, {"offlineMinutes", nullptr}, {"overheatChipCelsius", true},
              {"overheatBoardCelsius", boost::json::array({70})}, {"hashrateLowPercent", boost::json::object()}, {"notifications", 0}},
         Settings{}},
        {"out of range: the interval to its nearest end, the others to their defaults",
         json{{"pollSeconds", 0.5}, {"offlineMinutes", 2000}, {"overheatChipCelsius", 151},
              {"overheatBoardCelsius", 39}, {"hashrateLowPercent", 0}},
         with([](Settings& s) { s.pollSeconds = 1; })},
        {"an interval beyond an hour is an hour, and the offline time follows",
         json{{"pollSeconds", 5000}, {"offlineMinutes", 30}}, with([](Settings& s) {
             // 5000 is clamped to 3600 first, and the offline rule then works with the clamped
             // interval: two times 3600 s is 120 minutes, which replaces the stored 30. Taken from
             // the raw 5000 it would be about 167 minutes.
             s.pollSeconds = 3600;
             s.offlineMinutes = 120;
         })},
        {"offline time raised to two poll intervals", json{{"pollSeconds", 90}, {"offlineMinutes", 1}},
         with([](Settings& s) {
             s.pollSeconds = 90;
             // Two intervals of 90 s are 180 s, so the stored 1 minute is raised to 3. The
             // interval is the member that stays as it was.
             s.offlineMinutes = 3;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromStored(c.object), c.expected);
    }
    // A null pointer, meaning there is no stored value at all, also gives the defaults.
    EXPECT_EQ(fromState(nullptr), Settings{});
}

// The patch starts from the defaults, and members it leaves out keep their values. Both ends of
// each range are accepted.
TEST(SettingsPatch, AppliesAnySubsetWithinRange) {
    struct Case {
        const char* name;
        json body;
        Settings expected;
    };
    // The interval rule also shapes these rows. An offline time of 0.1 minutes is 6 s, which
    // passes only because the same patch lowers the interval to 1 s; with the default 10 s it
    // would need 20 s.
    const Case cases[] = {
        {"nothing", boost::json::object(), Settings{}},
        {"one member", json{{"overheatChipCelsius", 95}}, with([](Settings& s) { s.overheatChipCelsius = 95; })},
        {"lowest values", json{{"pollSeconds", 1}, {"offlineMinutes", 0.1}, {"overheatChipCelsius", 40},
                               {"overheatBoardCelsius", 40}, {"hashrateLowPercent", 1}, {"notifications", false}},
         Settings{1, 0.1, 40, 40, 1, false}},
        {"highest values", json{{"pollSeconds", 3600}, {"offlineMinutes", 1440}, {"overheatChipCelsius", 150},
                                {"overheatBoardCelsius", 150}, {"hashrateLowPercent", 100}},
         Settings{3600, 1440, 150, 150, 100, true}},
        {"interval and offline time raised together", json{{"pollSeconds", 600}, {"offlineMinutes", 20}},
         with([](Settings& s) {
             // Neither order of applying these one by one would do as a check: 600 s needs 20
             // minutes and the default is 5. The pair passes because the rule is tested on the
             // result of the whole patch, and exactly two intervals is enough.
             s.pollSeconds = 600;
             s.offlineMinutes = 20;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto patched = applyPatch(Settings{}, c.body);
        // ASSERT guards the dereference below; it also leaves the whole test, so the remaining
        // cases do not run after a failure here.
        ASSERT_TRUE(patched.has_value()) << patched.error().text();
        EXPECT_EQ(*patched, c.expected);
    }
}

// Values that fromState would clamp or replace by a default are errors here, and a single bad
// member refuses the patch even when the others are valid, as with pollMinutes beside a valid
// pollSeconds.
TEST(SettingsPatch, RefusesWithATextNamingTheFieldAndItsRange) {
    struct Case {
        const char* name;
        json body;
        // Fragments that must all occur in the error text; the exact wording of the range errors
        // is pinned by the next test.
        std::vector<std::string> mentions;
    };
    // The last three rows break the rule between interval and offline time. With the default 5
    // minutes the interval may be at most 300 / 2 = 150 s, so 151 fails; 0.3 minutes is 18 s,
    // short of the 20 s that two default intervals need. When both are sent, 0.25 minutes allows
    // 7.5 s and the text names the interval, whatever the order of the members. Limits are written
    // with a decimal comma.
    const Case cases[] = {
        {"interval too short", json{{"pollSeconds", 0.99}}, {"Intervalo entre consultas", "1 a 3600 segundos"}},
        {"interval too long", json{{"pollSeconds", 3601}}, {"Intervalo entre consultas", "1 a 3600 segundos"}},
        {"interval as text", json{{"pollSeconds", "10"}}, {"Intervalo entre consultas", "1 a 3600 segundos"}},
        {"offline too short", json{{"offlineMinutes", 0.09}}, {"Tempo para offline", "0,1 a 1440 minutos"}},
        {"offline too long", json{{"offlineMinutes", 1440.5}}, {"Tempo para offline", "0,1 a 1440 minutos"}},
        {"chip limit too low", json{{"overheatChipCelsius", 39.9}}, {"chip", "40 a 150 °C"}},
        {"chip limit null", json{{"overheatChipCelsius", nullptr}}, {"chip", "40 a 150 °C"}},
        {"board limit too high", json{{"overheatBoardCelsius", 150.1}}, {"placa", "40 a 150 °C"}},
        {"hashrate share zero", json{{"hashrateLowPercent", 0}}, {"hashrate baixo", "1 a 100%"}},
        {"hashrate share over all", json{{"hashrateLowPercent", 101}}, {"hashrate baixo", "1 a 100%"}},
        {"notifications as text", json{{"notifications", "true"}}, {"Notificações", "verdadeiro ou falso"}},
        {"notifications as number", json{{"notifications", 1}}, {"Notificações", "verdadeiro ou falso"}},
        {"an installer member", json{{"startWithSystem", true}}, {"Configuração desconhecida: startWithSystem."}},
        {"unknown among valid ones", json{{"pollSeconds", 5}, {"pollMinutes", 1}}, {"Configuração desconhecida: pollMinutes."}},
        {"not an object", boost::json::array({json{{"pollSeconds", 5}}}), {"objeto JSON"}},
        {"interval longer than half the offline time", json{{"pollSeconds", 151}},
         {"Intervalo entre consultas", "150 segundos"}},
        {"offline time under two intervals", json{{"offlineMinutes", 0.3}},
         {"Tempo para offline", "dobro do intervalo", "20 segundos"}},
        {"both changed: the interval is named", json{{"offlineMinutes", 0.25}, {"pollSeconds", 8}},
         {"Intervalo entre consultas", "7,5 segundos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto patched = applyPatch(Settings{}, c.body);
        ASSERT_FALSE(patched.has_value());
        for (const std::string& mention : c.mentions) {
            EXPECT_NE(patched.error().text().find(mention), std::string::npos) << patched.error().text();
        }
    }
}

// Each member alone, from settings where the interval and the offline time
// leave each other room: the ends are taken, just beyond them and any other
// kind of value get the member's own text, word for word as the API answers.
TEST(SettingsPatch, EachMemberAtAndJustBeyondItsEnds) {
    struct Case {
        const char* name;
        // For the two booleans, which have no range, "below" and "above" hold values of the wrong
        // type: a number and a text.
        json below, lowest, highest, above;
        const char* refusal;
    };
    const Case cases[] = {
        {"pollSeconds", 0.999, 1, 3600, 3600.001,
         "Intervalo entre consultas inválido: use um número de 1 a 3600 segundos."},
        {"offlineMinutes", 0.099, 0.1, 1440, 1440.001,
         "Tempo para offline inválido: use um número de 0,1 a 1440 minutos."},
        {"overheatChipCelsius", 39.99, 40, 150, 150.01,
         "Limite de temperatura do chip inválido: use um número de 40 a 150 °C."},
        {"overheatBoardCelsius", 39.99, 40, 150, 150.01,
         "Limite de temperatura da placa inválido: use um número de 40 a 150 °C."},
        {"hashrateLowPercent", 0.99, 1, 100, 100.01, "Limite de hashrate baixo inválido: use um número de 1 a 100%."},
        {"notifications", 0, false, true, "true", "Notificações: use verdadeiro ou falso."},
        {"notifyRebooted", 1, false, true, "false", "Notificar reinícios: use verdadeiro ou falso."},
    };
    // From the defaults, 3600 s would be refused for exceeding half of 5 minutes, and 0.1 minutes
    // for being under two 10 s intervals. With 1 s and 1440 minutes, each member can reach both
    // its ends alone.
    const Settings roomy = with([](Settings& s) {
        s.pollSeconds = 1;
        s.offlineMinutes = 1440;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const json& taken : {c.lowest, c.highest}) {
            const auto patched = applyPatch(roomy, json{{c.name, taken}});
            ASSERT_TRUE(patched.has_value()) << taken << ": " << patched.error().text();
            // Boost.JSON does not count an integer and a double as equal, so this also checks that
            // a whole value such as 3600 is written as an integer.
            EXPECT_EQ(toJson(*patched)[c.name], taken);
        }
        // The text "10" is refused even for numeric members whose range includes 10: numbers in
        // strings are not converted.
        for (const json& refused : {c.below, c.above, json("10"), json(nullptr), json(boost::json::array({1}))}) {
            const auto patched = applyPatch(roomy, json{{c.name, refused}});
            ASSERT_FALSE(patched.has_value()) << refused;
            EXPECT_EQ(patched.error().text(), c.refusal) << refused;
        }
    }
}

// Members that Settings does not know must survive a write, since the same stored object also
// holds the installer's.
TEST(SettingsJson, WritesOurMembersAndKeepsTheInstallers) {
    // The offline time of 0.25 minutes is 15 s, above two intervals of 2.5 s, so reading the
    // object back does not raise it and the round trip below can be exact.
    const Settings settings{2.5, 0.25, 95, 85, 70, false};
    auto object = *state::json::parse(R"({"startWithSystem": true, "desktopSetupVersion": 2, "pollSeconds": "old"})");
    mergeInto(object.object(), settings);
    // The old pollSeconds text is replaced, the installer's two members remain, and members left
    // at their defaults, such as the tariff, are written too. Keys come out in alphabetical order.
    EXPECT_EQ(*state::json::format(object),
              "{\n  \"desktopSetupVersion\": 2,\n  \"energy\": {\n    \"tariff\": 0.85\n  },\n"
              "  \"hashrateLowPercent\": 70,\n  \"notifications\": false,\n  \"notifyRebooted\": false,\n"
              "  \"offlineMinutes\": 0.25,\n  \"overheatBoardCelsius\": 85,\n  \"overheatChipCelsius\": 95,\n"
              "  \"pollSeconds\": 2.5,\n  \"startWithSystem\": true\n}");
    EXPECT_EQ(fromState(&object), settings);
    // Whole values read as integers in the file and the API.
    EXPECT_EQ(web::jsonText(toJson(Settings{})),
              R"({"energy":{"tariff":0.85},"hashrateLowPercent":80,"notifications":true,"notifyRebooted":false,"offlineMinutes":5,)"
              R"("overheatBoardCelsius":80,"overheatChipCelsius":90,"pollSeconds":10})");
}

// The energy tariff lives in an object of its own, "energy": {"tariff"},
// in the file and in the API alike.
TEST(SettingsEnergy, TheTariffIsReadPatchedAndWrittenWithinItsObject) {
    struct Read {
        const char* name;
        json stored;
        double tariff;
    };
    // Zero is a valid tariff and must not be taken for a missing one. The other unusable values,
    // including one outside the object, give the default of 0.85.
    const Read reads[] = {
        {"set", json{{"energy", {{"tariff", 1.12}}}}, 1.12},
        {"free energy", json{{"energy", {{"tariff", 0}}}}, 0},
        {"at the top level it is no tariff", json{{"tariff", 1.5}}, 0.85},
        {"energy not an object", json{{"energy", 1.5}}, 0.85},
        {"tariff as text", json{{"energy", {{"tariff", "1,5"}}}}, 0.85},
        {"tariff negative", json{{"energy", {{"tariff", -1}}}}, 0.85},
        {"tariff above the range", json{{"energy", {{"tariff", 100.5}}}}, 0.85},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fromStored(r.stored).energyTariff, r.tariff);
    }

    // The nested tariff and a top-level member are changed by the same patch; the result is reused
    // further down for the write check.
    const auto patched = applyPatch(Settings{}, json{{"energy", {{"tariff", 0.92}}}, {"pollSeconds", 20}});
    ASSERT_TRUE(patched.has_value()) << patched.error().text();
    EXPECT_EQ(*patched, with([](Settings& s) {
        s.energyTariff = 0.92;
        s.pollSeconds = 20;
    }));
    EXPECT_EQ(web::jsonText(toJson(*patched)["energy"]), R"({"tariff":0.92})");

    struct Refused {
        const char* name;
        json body;
        const char* refusal;
    };
    // What reading passes over is refused in a patch: a top-level tariff is unknown here, and an
    // unknown member inside the object is reported with its path, energy.currency.
    const Refused refusals[] = {
        {"tariff above the range", json{{"energy", {{"tariff", 100.01}}}},
         "Tarifa de energia inválida: use um número de 0 a 100 reais por kWh."},
        {"tariff null", json{{"energy", {{"tariff", nullptr}}}},
         "Tarifa de energia inválida: use um número de 0 a 100 reais por kWh."},
        {"energy not an object", json{{"energy", 0.9}}, "\"energy\" deve ser um objeto JSON."},
        {"unknown member of energy", json{{"energy", {{"tariff", 0.9}, {"currency", "BRL"}}}},
         "Configuração desconhecida: energy.currency."},
        {"the tariff at the top level", json{{"tariff", 0.9}}, "Configuração desconhecida: tariff."},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto refused = applyPatch(Settings{}, r.body);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), r.refusal);
    }

    // Written into "energy", keeping what else the object holds.
    auto object = *state::json::parse(R"({"energy": {"meter": "kept", "tariff": 0.5}})");
    // Only the tariff within "energy" may change, from 0.5 to 0.92. Replacing the whole object
    // would lose "meter".
    mergeInto(object.object(), *patched);
    EXPECT_EQ(fromState(&object), *patched);
    const auto* energy = state::json::find(object.object(), "energy");
    // These two checks stop the test before a null pointer is followed or a value that is no
    // object is read as one.
    ASSERT_NE(energy, nullptr);
    ASSERT_TRUE(energy->isObject());
    EXPECT_NE(state::json::find(energy->object(), "meter"), nullptr);
}

// A restart is in the log either way; on the desktop only when asked for.
TEST(SettingsNotify, RestartsReachTheDesktopOnlyWhenChosen) {
    const Settings byDefault;
    EXPECT_FALSE(byDefault.notifyRebooted);
    EXPECT_FALSE(notifiesDesktop(AlertKind::rebooted, byDefault));
    // Walks the full list of kinds, so a kind added to it later must also reach the desktop by
    // default or fail here.
    for (const AlertKindInfo& info : alertKinds()) {
        if (info.kind == AlertKind::rebooted) continue;
        EXPECT_TRUE(notifiesDesktop(info.kind, byDefault)) << info.id;
    }
    const auto chosen = applyPatch(byDefault, json{{"notifyRebooted", true}});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(notifiesDesktop(AlertKind::rebooted, *chosen));
    EXPECT_EQ(toJson(*chosen)["notifyRebooted"], true);
    // The choice must also be read back from stored state, not only be accepted in a patch.
    auto object = *state::json::parse(R"({"notifyRebooted": true})");
    EXPECT_TRUE(fromState(&object).notifyRebooted);
}

}  // namespace
}  // namespace corvane::monitor::rules
