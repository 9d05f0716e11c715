/*
 * Turns a behaviour's text form into a Behaviour. The text is split at its first colon; the part
 * before it is looked up in one table, and the part after it is read as milliseconds for late or
 * looked up in a second table for malformed. The other modes refuse a colon.
 */
#include "behaviour.h"

#include <array>
#include <charconv>
#include <utility>

namespace corvane::minersim {
namespace {

// The count must match the rows: a spare row would hold an empty name with Mode::normal, so empty
// text would be accepted.
constexpr std::array<std::pair<std::string_view, Mode>, 14> modes{{
    {"normal", Mode::normal},
    {"refuse", Mode::refuse},
    {"silent", Mode::silent},
    {"slow", Mode::slow},
    {"late", Mode::late},
    {"never-close", Mode::neverClose},
    {"reset", Mode::reset},
    {"garbage", Mode::garbage},
    {"huge", Mode::huge},
    {"nested", Mode::nested},
    {"accept-close", Mode::acceptClose},
    {"http", Mode::http},
    {"malformed", Mode::malformed},
    {"family-switch", Mode::familySwitch},
}};

constexpr std::array<std::pair<std::string_view, Malformation>, 5> malformations{{
    {"merged", Malformation::merged},
    {"trailing-comma", Malformation::trailingComma},
    {"nan", Malformation::nan},
    {"bad-escape", Malformation::badEscape},
    {"strings", Malformation::strings},
}};

}  // namespace

Expected<Behaviour> parseBehaviour(std::string_view text) {
    const auto colon = text.find(':');
    // Without a colon the length is npos, which takes the whole text; "late:2000" gives "late".
    const std::string_view modeName = text.substr(0, colon);
    Behaviour behaviour;
    bool known = false;
    for (const auto& [name, mode] : modes) {
        if (name == modeName) {
            behaviour.mode = mode;
            known = true;
        }
    }
    if (!known) return fail(Error::message("unknown behaviour: " + std::string(text)));
    if (behaviour.mode == Mode::late) {
        const std::string_view ms = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
        long long value = 0;
        const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
        // "late" and "late:" both leave an empty view here. from_chars stops at the first
        // character that is no digit, so the end check is what refuses "2000ms"; ec catches
        // overflow.
        if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size() || value < 0 || value > 600000) {
            return fail(Error::message("late needs its wait in milliseconds, 0 to 600000: " + std::string(text)));
        }
        behaviour.delay = std::chrono::milliseconds(value);
        return behaviour;
    }
    if (behaviour.mode != Mode::malformed) {
        if (colon != std::string_view::npos) {
            return fail(Error::message("behaviour takes no kind: " + std::string(text)));
        }
        return behaviour;
    }
    if (colon == std::string_view::npos) {
        return fail(Error::message("malformed needs a kind (merged, trailing-comma, nan, bad-escape, strings)"));
    }
    // "malformed:" gives an empty kind and "malformed:none" one that the table lacks, so both fail
    // below.
    const std::string_view kind = text.substr(colon + 1);
    for (const auto& [name, malformation] : malformations) {
        if (name == kind) {
            behaviour.malformation = malformation;
            return behaviour;
        }
    }
    return fail(Error::message("unknown malformation: " + std::string(kind)));
}

}  // namespace corvane::minersim
