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

// `text` as the `what` ("nome", "grupo") of a device: valid UTF-8 of at most
// `maxChars` characters (code points, not bytes), none of them a control
// character (C0, DEL or C1, NUL included). Fails with a Portuguese text
// for the user.
Error checkLabel(std::string_view text, std::size_t maxChars, std::string_view what);

}  // namespace corvane::monitor::fleet
