#include "installer/web/base64.h"

#include <gtest/gtest.h>

namespace corvane::installer::web {
namespace {

TEST(Base64Test, EncodesWithStandardAlphabetAndPadding) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // RFC 4648 test vectors, plus bytes that reach the last two letters of
    // the alphabet and a NUL that must not end the input.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {std::string_view("\0\x01", 2), "AAE="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected));
        EXPECT_EQ(base64Encode(c.input), c.expected);
    }
}

}  // namespace
}  // namespace corvane::installer::web
