/*
 * Passes raw reply bytes through repairReply and judges the result either by parsing it strictly
 * and comparing values, or by comparing the text itself. The tables cover what must be mended,
 * what must still fail to parse afterwards, and when the result must point into the caller's own
 * bytes. The last two tests slide one critical byte along a long string, so that a mistake at a
 * single offset shows.
 */
#include "monitor/miners/repair.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <optional>

#include <boost/json.hpp>

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;
using namespace std::string_literals;

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(c);
        } else {
            // Four characters and the closing NUL are needed. The cast below keeps it so: where
            // char is signed, 0xff would otherwise widen to -1 and print as ffffffff.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// The repaired text as the decoder's parser reads it, or nothing.
std::optional<json> strictParse(const std::string& text) {
    // The error code overload reports bad text without throwing. Default options refuse trailing
    // commas, bare NaN and invalid UTF-8, so any such fault the repair leaves behind shows up
    // here.
    boost::system::error_code ec;
    json parsed = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return parsed;
}

TEST(MinerReplyRepair, MendsEachKnownMalformation) {
    struct Case {
        const char* what;
        std::string bytes;
        json expected;
    };
    // Literals with a NUL carry the s suffix, since a plain literal would end at the first NUL
    // when made into a string. Replies merged at the top become one array: {"a":1}{"b":2} reads as
    // [{"a":1},{"b":2}]. Non-finite words become null, and an unknown escape such as \x has its
    // backslash doubled so that it survives as text.
    const Case cases[] = {
        {"a well-formed reply passes unchanged", R"({"a":[1,2],"b":"x"})", {{"a", {1, 2}}, {"b", "x"}}},
        {"trailing NUL", "{\"a\":1}\0"s, {{"a", 1}}},
        {"trailing NUL after a line feed", "{\"a\":1}\n\0\0"s, {{"a", 1}}},
        {"merged objects in an array",
         R"({"STATS":[{"Type":"Antminer S9"}{"STATS":0,"GHS 5s":"1"}]})",
         {{"STATS", {{{"Type", "Antminer S9"}}, {{"STATS", 0}, {"GHS 5s", "1"}}}}}},
        {"merged objects with white space between", "[{\"a\":1} \n {\"a\":2}]", {{{"a", 1}}, {{"a", 2}}}},
        {"merged replies at the top", R"({"a":1}{"b":2})", {{{"a", 1}}, {{"b", 2}}}},
        {"trailing comma in an object", R"({"a":1,"b":2,})", {{"a", 1}, {"b", 2}}},
        {"trailing comma in an array", R"({"a":[1,2, ]})", {{"a", {1, 2}}}},
        {"trailing commas at several depths", "{\"a\":[{\"x\":1,},],\n}", {{"a", {{{"x", 1}}}}}},
        {"bare nan", R"({"a":nan,"b":1})", {{"a", nullptr}, {"b", 1}}},
        {"bare NaN, inf and -inf", R"([NaN,inf,-inf,+Infinity,-nan])",
         {nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"true, false and null stay", R"([true,false,null])", {true, false, nullptr}},
        {"nan inside a string stays", R"({"a":"nan"})", {{"a", "nan"}}},
        {"escaped apostrophe", R"({"Msg":"can\'t"})", {{"Msg", "can't"}}},
        {"unknown escape keeps its backslash", R"({"p":"C:\x\y"})", {{"p", "C:\\x\\y"}}},
        {"short \\u escape keeps its backslash", R"({"p":"\u12"})", {{"p", "\\u12"}}},
        {"valid escapes stay", R"({"p":"a\"b\\c\/d\n\u00e9"})", {{"p", "a\"b\\c/d\n\u00e9"}}},
        {"raw control characters in a string", "{\"p\":\"a\tb\nc\"}", {{"p", "a\tb\nc"}}},
        {"bytes that are not UTF-8", "{\"u\":\"caf\xe9\"}", {{"u", "caf\xEF\xBF\xBD"}}},
        {"UTF-8 stays", "{\"u\":\"caf\xC3\xA9\"}", {{"u", "caf\xC3\xA9"}}},
        {"braces and commas inside strings are text", R"({"a":"},{","b":"}{"})", {{"a", "},{"}, {"b", "}{"}}},
        {"every malformation at once",
         "{\"STATS\":[{\"a\":nan,}{\"b\":\"it\\'s\",},],}\0"s,
         {{"STATS", {{{"a", nullptr}}, {{"b", "it's"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string repaired = repairReply(c.bytes);
        const auto parsed = strictParse(repaired);
        // This must stop the test on failure, because the next check dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << repaired;
        EXPECT_EQ(*parsed, c.expected) << repaired;
    }
}

TEST(MinerReplyRepair, LeavesWhatItCannotMendForTheParserToRefuse) {
    // Only the not-a-number and infinity words are replaced, so "tru" stays an error. Dropping the
    // comma of {"a":,} would still leave a key without a value. The test asks only that parsing
    // fails, not what the text looks like.
    const std::string cases[] = {
        "",
        "\0\0\0"s,
        "{\"a\":1",
        "{\"a\":\"unterminated",
        "{\"a\":1}}",
        "hello",
        "{\"a\":tru}",
        "{\"a\" 1}",
        "{\"a\":,}",
        "HTTP/1.1 400 Bad Request\r\n\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(printable(bytes));
        const std::string repaired = repairReply(bytes);
        EXPECT_FALSE(strictParse(repaired).has_value()) << repaired;
    }
}

// Most replies need no mending: they are read where they are, not copied.
TEST(MinerReplyRepair, LeavesWellFormedRepliesWhereTheyAre) {
    struct Case {
        const char* what;
        std::string bytes;
        bool inPlace;
    };
    const Case cases[] = {
        {"well-formed", R"({"a":[1,2],"b":"x"})", true},
        {"ended by NULs", "{\"a\":1}\0\0"s, true},
        {"ended by a line feed and a NUL", "{\"a\":1}\n\0"s, true},
        {"a NUL inside", "{\"a\":\0 1}"s, false},
        {"a trailing comma", R"({"a":1,})", false},
        {"merged replies", R"({"a":1}{"b":2})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Old content in the buffer must not leak into the result. The returned view may point
        // into this buffer or into the input, so both have to outlive it.
        std::string scratch = "left from before";
        const std::string_view repaired = repairReply(c.bytes, scratch);
        EXPECT_EQ(repaired, repairReply(c.bytes));
        // Equal addresses prove that nothing was copied. Trailing NULs need only a shorter view of
        // the same bytes, while a NUL inside needs a rewrite.
        EXPECT_EQ(repaired.data() == c.bytes.data(), c.inPlace);
    }
}

// Strings are passed over sixteen bytes at a time: a byte that needs
// mending must be found wherever it falls in such a block or after it.
TEST(MinerReplyRepair, MendsAByteAnywhereInALongString) {
    struct Case {
        const char* what;
        std::string bad;
        std::string mended;
    };
    const Case cases[] = {
        {"a control character", "\x01", "\\u0001"},
        {"a byte that is not UTF-8", "\xff", "\xEF\xBF\xBD"},
        {"an escape JSON lacks", "\\'", "'"},
        {"a raw tab", "\t", "\\u0009"},
    };
    for (const Case& c : cases) {
        // Forty successive positions cover every offset within a sixteen-byte block, wherever the
        // blocks begin, and run past two whole blocks.
        for (std::size_t at = 0; at < 40; ++at) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
            const std::string before(at, 'a');
            const std::string after(40 - at, 'b');
            // The trailing comma after the string checks that the scan finds its way back to
            // structure once the bad byte is mended.
            const std::string reply = "{\"k\":\"" + before + c.bad + after + "\",\"n\":1,}";
            const std::string expected = "{\"k\":\"" + before + c.mended + after + "\",\"n\":1}";
            EXPECT_EQ(printable(repairReply(reply)), printable(expected));
        }
    }
}

// Where a string ends decides what is structure: a quote in a long string,
// escaped or not, moves that line.
TEST(MinerReplyRepair, FindsTheEndOfALongStringWhereverItFalls) {
    for (std::size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        // Counted from the opening quote, an escaped quote at 15 has its backslash as the last
        // byte of one block and the quote as the first of the next. At 0 the key is empty and its
        // closing quote follows at once.
        const std::string text(at, 'a');
        // A key ending at `at`, then a comma a "}" must drop.
        EXPECT_EQ(repairReply("{\"" + text + "\":nan,}"), "{\"" + text + "\":null}");
        // An escaped quote at `at` does not end it: the ",}" inside stays.
        const std::string inside = "{\"k\":\"" + text + "\\\",}\"}";
        EXPECT_EQ(repairReply(inside), inside);
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
