#include "common/text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

struct TrimCase {
    std::string input;
    std::string trimmed;
};

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
    const TrimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\f--silent\n", "--silent"},
        {"\u00A0\u2003x y\u3000", "x y"},          // no-break, em space, ideographic space
        {"\u0085a\u2028\u2029\u202F\u205F", "a"},  // NEL, line/paragraph separators
        {"\u1680\u200Aa\u2000", "a"},
        {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not white space
        {"\xC2 a", "\xC2 a"},                // a stray lead byte is kept, never trimmed
        {"a \xA0", "a \xA0"},                // a lone continuation byte is not U+00A0
        {"não ", "não"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trimSpace(c.input), c.trimmed);
        EXPECT_EQ(isBlank(c.input), c.trimmed.empty());
    }
}

TEST(Text, ToLowerUsesSimpleMapping) {
    const TrimCase cases[] = {
        {"--SILENT", "--silent"},
        {"/VerySilent", "/verysilent"},
        {"NÃO", "não"},
        {"ÁREA", "área"},
        {"\u0130", "i"},          // simple mapping of dotted capital I is one character
        {"\u03A3\u0391", "\u03C3\u03B1"},
        {"\xFF\xFE" "A", "\xFF\xFE" "a"},  // invalid bytes pass through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(toLower(c.input), c.trimmed);
    }
}

TEST(Text, EqualFoldIgnoresCaseOnly) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"--cleanup-installation", "--CLEANUP-Installation", true},
        {"corvane-monitor", "CORVANE-MONITOR", true},
        {"corvane-monitor", "corvane-monito", false},
        {"\u212A", "k", true},  // Kelvin sign folds to k
        {"straße", "STRASSE", false},  // full folding is not used
        {" corvane-monitor", "corvane-monitor", false},
        {"", "", true},
        {"\xFF", "\xFF", true},
        {"\xFF", "\xFE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    }
}

TEST(Text, DecodeRejectsMalformedSequences) {
    const std::string cases[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
    for (const auto& s : cases) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(decodeUtf8(s, 0).valid);
        EXPECT_EQ(decodeUtf8(s, 0).length, 1u);
    }
    EXPECT_EQ(decodeUtf8("\xE2\x80\xA6", 0).codePoint, U'\u2026');
}

}  // namespace
}  // namespace corvane::text
