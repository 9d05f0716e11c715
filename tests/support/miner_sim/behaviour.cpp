#include "behaviour.h"

#include <array>
#include <utility>

namespace corvane::minersim {
namespace {

constexpr std::array<std::pair<std::string_view, Mode>, 13> modes{{
    {"normal", Mode::normal},
    {"refuse", Mode::refuse},
    {"silent", Mode::silent},
    {"slow", Mode::slow},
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
    if (behaviour.mode != Mode::malformed) {
        if (colon != std::string_view::npos) {
            return fail(Error::message("behaviour takes no kind: " + std::string(text)));
        }
        return behaviour;
    }
    if (colon == std::string_view::npos) {
        return fail(Error::message("malformed needs a kind (merged, trailing-comma, nan, bad-escape, strings)"));
    }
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
