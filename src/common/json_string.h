// JSON string literals that are also safe inside HTML and JavaScript.
#pragma once

#include <string>
#include <string_view>

namespace corvane::json_text {

// Appends `value` as a JSON string literal, quotes included: \" \\ \b \f \n
// \r \t, other characters below U+0020 as \u00xx (lower-case hex), "<", ">"
// and "&" as \u003c, \u003e and \u0026 (so the literal can sit inside a
// script element), U+2028 and U+2029 escaped (line ends for JavaScript),
// everything else unchanged. Each byte that is not valid UTF-8 becomes
// U+FFFD.
void appendQuoted(std::string& out, std::string_view value);

inline std::string quoted(std::string_view value) {
    std::string out;
    appendQuoted(out, value);
    return out;
}

}  // namespace corvane::json_text
