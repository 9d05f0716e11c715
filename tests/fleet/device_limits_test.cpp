// What a device's name and group may hold: counted in characters, not
// bytes, and never a control character or broken UTF-8.
#include "monitor/fleet/device_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::monitor::fleet {
namespace {

// The result holds n copies of s, so its size in bytes is n times that of s. times("é", 64) is 128
// bytes but 64 characters, which is how the cases tell a limit on characters from one on bytes.
std::string times(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DeviceLabel, CountsCharactersAndRefusesControlsAndBrokenText) {
    struct Case {
        const char* label;
        std::string text;
        std::size_t max;
        const char* error;  // nullptr: accepted
    };
    // The NUL case gives its length, 3, because a string made from the bare literal would end at
    // the NUL and hold just "a". In the U+00A0 case the literal is split before "b": b is a hex
    // digit, so the escape would otherwise take it in as well.
    const Case cases[] = {
        {"empty", "", 64, nullptr},
        {"64 ASCII", times("a", 64), 64, nullptr},
        {"65 ASCII", times("a", 65), 64, "o nome do equipamento pode ter no máximo 64 caracteres"},
        {"64 two-byte characters (128 bytes)", times("é", 64), 64, nullptr},
        {"48 four-byte characters", times("\xF0\x9F\x94\xA5", 48), 48, nullptr},
        {"49 three-byte characters", times("€", 49), 48, "o nome do equipamento pode ter no máximo 48 caracteres"},
        {"line feed", "a\nb", 64, "o nome do equipamento não pode ter caracteres de controle"},
        {"NUL", std::string("a\0b", 3), 64, "o nome do equipamento não pode ter caracteres de controle"},
        {"DEL", "a\x7F", 64, "o nome do equipamento não pode ter caracteres de controle"},
        {"C1 control U+0085", "a\xC2\x85", 64, "o nome do equipamento não pode ter caracteres de controle"},
        {"U+00A0 is printable", "a\xC2\xA0" "b", 64, nullptr},
        {"cut-off sequence", "a\xC3", 64, "o nome do equipamento não é um texto UTF-8 válido"},
        {"overlong NUL", "a\xC0\x80", 64, "o nome do equipamento não é um texto UTF-8 válido"},
        {"surrogate", "\xED\xA0\x80", 64, "o nome do equipamento não é um texto UTF-8 válido"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 64, "o nome do equipamento não é um texto UTF-8 válido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The field word passed here, "nome", and the limit c.max both turn up in the expected
        // messages, so a change to either needs the table changed with it.
        const Error err = checkLabel(c.text, c.max, "nome");
        if (c.error == nullptr) {
            // An Error that tests false means the text was accepted.
            EXPECT_FALSE(err) << err.text();
        } else {
            EXPECT_EQ(err.text(), c.error);
        }
    }
}

}  // namespace
}  // namespace corvane::monitor::fleet
