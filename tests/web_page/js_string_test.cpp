/*
 * Checks jsString, which turns a string into a quoted JavaScript literal that can stand inside an
 * inline script. One test pairs inputs with exact literals, the other feeds it malformed UTF-8.
 */
#include <gtest/gtest.h>

#include "installer/web/page.h"

namespace corvane::installer::web {
namespace {

TEST(JsStringTest, EscapesForJsonAndInlineScripts) {
    struct Case {
        const char* name;
        std::string_view input;
        std::string_view expected;
    };
    // The control-character row passes an explicit length of 3, because a view built from the bare
    // literal would stop at its leading NUL and test an empty string.
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain token", "0123456789abcdef0123456789abcdef", R"("0123456789abcdef0123456789abcdef")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other control characters", std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"markup", "</script><!--&", R"("\u003c/script\u003e\u003c!--\u0026")"},
        {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"non-ASCII kept as is", "Instalação… 监控 \U0001F600", "\"Instalação… 监控 \U0001F600\""},
        {"slash and DEL kept", "a/b\x7f", "\"a/b\x7f\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsString(c.input), c.expected);
    }
}

TEST(JsStringTest, InvalidUtf8GivesAnEmptyLiteral) {
    const std::string_view cases[] = {
        "\xff",
        "abc\xc3",           // truncated sequence at the end
        "\xc0\xaf",          // overlong "/"
        "\xed\xa0\x80",      // UTF-16 surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "ok\x80ok",          // lone continuation byte
    };
    for (std::string_view input : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(input)));
        // The raw string holds two quote characters, so bad bytes anywhere discard the whole text:
        // even the valid "ok" around a lone byte is lost.
        EXPECT_EQ(jsString(input), R"("")");
    }
}

}  // namespace
}  // namespace corvane::installer::web
