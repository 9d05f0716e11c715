// What a device's name and group may hold, and how many devices the list
// may have: bounds that keep the dashboard readable and state.json (read
// whole at every start) from growing without end.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace corvane::monitor::fleet {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxGroupChars = 48;
inline constexpr std::size_t kMaxDevices = 65536;

// The figures the user may set on a device (its "powerWatts" and
// "expectedHashrate" in state.json): a nominal power above 0 W up to 100 kW,
// an expected hashrate above 0 up to 10^21 H/s.
inline constexpr double kMaxPowerWatts = 100000;
inline constexpr double kMaxExpectedHashrate = 1e21;
// What the API answers to a figure outside them.
inline constexpr std::string_view kPowerRefusal =
    "potência nominal inválida: use um número de watts maior que 0 e até 100000, ou null para apagar";
inline constexpr std::string_view kExpectedRefusal =
    "hashrate esperado inválido: use um número de H/s maior que 0 e até 1e21, ou null para apagar";

// Whether `value` is a figure within (0, max]: finite and positive.
bool acceptsNominal(double value, double max);

// `text` as the `what` ("nome", "grupo") of a device: valid UTF-8 of at most
// `maxChars` characters (code points, not bytes), none of them a control
// character (C0, DEL or C1, NUL included). Fails with a Portuguese text
// for the user.
Error checkLabel(std::string_view text, std::size_t maxChars, std::string_view what);

}  // namespace corvane::monitor::fleet
