// The fast reader against nlohmann's parser: the same tree, value types
// included, for everything it takes, and nothing taken that it should leave.
#include "monitor/miners/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "miner_sim_client.h"
#include "monitor/miners/repair.h"

namespace corvane::monitor::miners {
namespace {

using nlohmann::json;

// nlohmann's == finds 1, 1u and 1.0 equal; the parsers may not.
bool sameTree(const json& a, const json& b) {
    // nlohmann keeps signed, unsigned and floating numbers as separate types, so this check tells
    // 1 from 1.0. It has to be repeated at each level, because == on a whole container would
    // compare its numbers loosely.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Objects are kept sorted by key, so two equal ones can be walked in step. The size check
        // above keeps `jt` from running past its end.
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key() || !sameTree(it.value(), jt.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        // 0.0 == -0.0 holds, so the sign bit is compared as well; otherwise a reader that lost the
        // minus of -0.0 would pass.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

TEST(JsonReader, BuildsTheTreeNlohmannBuilds) {
    // The number rows sit on the edges where the type changes: 18446744073709551615 is the largest
    // unsigned value and one more becomes a double, as does one below -9223372036854775808. `-0`
    // is a signed integer, `-0.0` a double. For the repeated key "a" the last value, 2, stays.
    const char* texts[] = {
        R"({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11}],"SUMMARY":[{"GHS 5s":"95123.45","GHS av":94987.21}],"id":1})",
        " \t\r\n[ 1 , -2 , 3.5 , -0 , -0.0 , 0 , 1e3 , 1E-2 , 2.5e+2 ] \n",
        "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
        "[0.1, 123456789012345678901234567890, 1e-320, 5e-324, 1.7976931348623157e308]",
        R"({"a":1,"a":2,"b":{"a":[]},"":{}})",
        R"(["\"\\\/\b\f\n\r\t", "plain text", ""])",
        "true", "false", "null", "\"x\"", "42", "[[[[[]]]]]", "{}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto read = readJson(text, 32);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(sameTree(*read, json::parse(text))) << read->dump() << " vs " << json::parse(text).dump();
    }
}

TEST(JsonReader, LeavesToNlohmannWhatItIsNotSureOf) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"only space", "  "},
        {"truncated", R"({"a":[1,2)"},
        {"trailing bytes", "{} x"},
        {"two values", "1 2"},
        {"trailing comma", "[1,]"},
        {"missing colon", R"({"a" 1})"},
        {"key not a string", "{a:1}"},
        {"leading zero", "01"},
        {"bare minus", "-"},
        {"point without digits", "1."},
        {"exponent without digits", "1e"},
        {"plus sign", "+1"},
        {"nan", "nan"},
        {"misspelt literal", "tru"},
        {"a \\u escape", R"("\u00e9")"},
        {"an unknown escape", R"("\x")"},
        {"UTF-8 in a string", "\"\xc3\xa9\""},
        {"a control byte in a string", "\"a\tb\""},
        {"a byte-order mark", "\xef\xbb\xbf{}"},
        {"beyond a double", "1e400"},
        {"too deep", std::string(33, '[') + std::string(33, ']')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(readJson(c.text, 32).has_value());
    }
    // With the 33-level row above, this fixes the limit as inclusive: 32 levels are read, 33 are
    // not.
    EXPECT_TRUE(readJson(std::string(32, '[') + std::string(32, ']'), 32).has_value()) << "exactly the limit";
}

TEST(JsonReader, ReadsEveryRecordedReplyAsNlohmannDoes) {
    int replies = 0;
    for (const std::string& name : testing::recordedProfiles()) {
        // `items()` refers into the tree it is called on, so the profile needs a name that
        // outlives the loop.
        const json profile = testing::profileJson(name);
        for (const auto& [command, reply] : profile.at("replies").items()) {
            SCOPED_TRACE(name + ".json " + command);
            // A reply recorded as a string is raw text and is used as it stands; one recorded as
            // JSON is written out first. Both parsers then get the same repaired text.
            const std::string text = repairReply(reply.is_string() ? reply.get<std::string>() : reply.dump());
            const auto read = readJson(text, 32);
            ASSERT_TRUE(read.has_value()) << text;
            EXPECT_TRUE(sameTree(*read, json::parse(text)));
            ++replies;
        }
    }
    // Without a minimum count, the test would pass having compared nothing if no profiles were
    // found.
    EXPECT_GE(replies, 40);
}

}  // namespace
}  // namespace corvane::monitor::miners
