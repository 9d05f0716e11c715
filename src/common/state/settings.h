// The "settings" object of state.json, which both programs write: one table
// of every member (type, range, default, the text that refuses a value), the
// lenient reading of what a file holds, and the installer's record of the
// user's start-up choice. The path is statePath() (state_file.h).
#pragma once

#include <optional>
#include <string_view>

#include "common/state/state_json.h"

namespace corvane::state {

enum class SettingType {
    number,       // fractions allowed
    wholeNumber,
    boolean,
};

// Who writes the member: the agent, as the user changes it on the dashboard,
// or the installer. The dashboard's API takes only the agent's members.
enum class SettingWriter { agent, installer };

// What a stored number outside the range reads as.
enum class OutOfRange {
    byDefault,
    // A positive number reads as the nearest end of the range (files may hold
    // values a former, wider range allowed); zero and below read as the default.
    nearestEnd,
};

struct Setting {
    std::string_view name;
    SettingType type;
    SettingWriter writer;
    double min = 0;  // numbers: the accepted range, both ends included
    double max = 0;
    // What a missing or unreadable member reads as (booleans: 0 false, 1
    // true). None: a missing member means the user never chose.
    std::optional<double> byDefault;
    OutOfRange outOfRange = OutOfRange::byDefault;
    // The Portuguese answer to a value out of range or of another type; the
    // installer's members have none, the API refuses them as unknown.
    std::string_view refusal;
    // The object member of "settings" that holds it ("energy": {"tariff"}),
    // or empty for a member of "settings" itself.
    std::string_view within = {};
};

// Names in the file's spelling; the API uses the same.
inline constexpr Setting kSettings[] = {
    // The minimum was 0.5 s in the device list and 1 s in the API; files
    // written by hand or by old versions may still hold 0.5.
    {"pollSeconds", SettingType::number, SettingWriter::agent, 1, 3600, 10, OutOfRange::nearestEnd,
     "Intervalo entre consultas inválido: use um número de 1 a 3600 segundos."},
    {"offlineMinutes", SettingType::number, SettingWriter::agent, 0.1, 1440, 5, OutOfRange::byDefault,
     "Tempo para offline inválido: use um número de 0,1 a 1440 minutos."},
    {"overheatChipCelsius", SettingType::number, SettingWriter::agent, 40, 150, 90, OutOfRange::byDefault,
     "Limite de temperatura do chip inválido: use um número de 40 a 150 °C."},
    {"overheatBoardCelsius", SettingType::number, SettingWriter::agent, 40, 150, 80, OutOfRange::byDefault,
     "Limite de temperatura da placa inválido: use um número de 40 a 150 °C."},
    {"hashrateLowPercent", SettingType::number, SettingWriter::agent, 1, 100, 80, OutOfRange::byDefault,
     "Limite de hashrate baixo inválido: use um número de 1 a 100%."},
    {"notifications", SettingType::boolean, SettingWriter::agent, 0, 1, 1, OutOfRange::byDefault,
     "Notificações: use verdadeiro ou falso."},
    // Energy: the price of a kWh, in R$.
    {"tariff", SettingType::number, SettingWriter::agent, 0, 100, 0.85, OutOfRange::byDefault,
     "Tarifa de energia inválida: use um número de 0 a 100 reais por kWh.", "energy"},
    // A restart is often planned (a firmware update, a new pool): off until
    // the user asks for it.
    {"notifyRebooted", SettingType::boolean, SettingWriter::agent, 0, 1, 0, OutOfRange::byDefault,
     "Notificar reinícios: use verdadeiro ou falso."},
    {"startWithSystem", SettingType::boolean, SettingWriter::installer, 0, 1, std::nullopt, OutOfRange::byDefault, ""},
    {"startupConfigured", SettingType::boolean, SettingWriter::installer, 0, 1, 0, OutOfRange::byDefault, ""},
    // 0: the installer never set the desktop up. 2^53 is the last whole
    // number a double holds exactly.
    {"desktopSetupVersion", SettingType::wholeNumber, SettingWriter::installer, 0, 0x1p53, 0, OutOfRange::byDefault,
     ""},
};

// The row of a member named at compile time; any other name does not compile.
consteval const Setting& setting(std::string_view name) {
    for (const Setting& row : kSettings) {
        if (row.name == name) return row;
    }
    throw "no such member of \"settings\"";
}

// The row of `name`, or nullptr.
const Setting* findSetting(std::string_view name);

// Whether `n` is a value `setting` takes: within the range, and whole for a
// whole number. Always false for a boolean.
bool acceptsNumber(const Setting& setting, double n);

// The top-level "settings" member as a file holds it (any kind), or nullptr.
const json::Value* findSettings(const json::Value::Object& top);

// The "settings" member as an object to change: made when it is missing or
// not an object (a value of another kind is dropped), else kept with every
// member.
json::Value::Object& settingsObject(json::Value::Object& top);

// A member of `settings` (the "settings" member as findSettings() gives it;
// nullptr or anything but an object holds no member) read leniently: a value
// the table accepts is itself, a number out of range reads as
// `setting.outOfRange` says, and anything else, a missing member included,
// reads as the default. None only for a member without a default.
std::optional<double> readNumber(const json::Value* settings, const Setting& setting);
std::optional<bool> readBoolean(const json::Value* settings, const Setting& setting);

// Sets a member, keeping the object's order and its other members; one
// `within` an object is set in that object, made when missing or not an
// object.
void setNumber(json::Value::Object& settings, const Setting& setting, double value);
void setBoolean(json::Value::Object& settings, const Setting& setting, bool value);

// The version of the desktop set-up the installer records after it.
inline constexpr double kDesktopSetupVersion = 1;

// The installer's members, read leniently.
struct StartupRecord {
    std::optional<bool> startWithSystem;  // none: the user never chose
    bool startupConfigured = false;
    double desktopSetupVersion = 0;

    bool operator==(const StartupRecord&) const = default;
};
StartupRecord readStartupRecord(const json::Value* settings);

// What the installer records once the user chose: "startWithSystem" as
// chosen, "startupConfigured" true and "desktopSetupVersion"
// kDesktopSetupVersion.
void writeStartupRecord(json::Value::Object& settings, bool startWithSystem);

}  // namespace corvane::state
