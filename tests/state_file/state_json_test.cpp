// The JSON tree's own guards: what the writer refuses, and the sorted
// object helpers the state file relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/state/state_json.h"

namespace corvane::state::json {
namespace {

Value number(double n) {
    Value v;
    v.data.emplace<double>(n);
    return v;
}

Value object() {
    Value v;
    v.data.emplace<Value::Object>();
    return v;
}

TEST(StateJsonTest, WriterRefusesNumbersThatAreNotFinite) {
    // JSON has no notation for these three values, so the tree is built in memory instead of being
    // parsed from text.
    for (const double n : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(n);
        Value doc = object();
        set(doc.object(), "n", number(n));
        EXPECT_FALSE(format(doc).has_value());
    }
}

TEST(StateJsonTest, WriterRefusesTreesDeeperThanTheReaderAccepts) {
    // Built bottom-up without recursion, like a caller could.
    const auto nest = [](int depth) {
        Value v = object();
        for (int i = 1; i < depth; ++i) {
            Value outer;
            // emplace returns the new, empty array. Moving the inner tree into it avoids copying
            // the whole nest on every pass.
            outer.data.emplace<Value::Array>().push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    // Both sides of the limit are tried: kMaxDepth levels are still written, one more is refused
    // with an error rather than cut short.
    EXPECT_TRUE(format(nest(kMaxDepth)).has_value());
    const auto tooDeep = format(nest(kMaxDepth + 1));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().text(), "nesting deeper than 512 levels");
}

TEST(StateJsonTest, SetKeepsMembersSortedAndReplaces) {
    Value doc = object();
    // The five calls include "b" twice, so four members remain. Each value is the key's character
    // code, 98 for "b", until the next call replaces that one with 7.
    for (const char* key : {"m", "b", "z", "a", "b"}) set(doc.object(), key, number(key[0]));
    set(doc.object(), "b", number(7));
    ASSERT_EQ(doc.object().size(), 4u);
    EXPECT_EQ(doc.object()[0].key, "a");
    EXPECT_EQ(doc.object()[1].key, "b");
    EXPECT_EQ(doc.object()[2].key, "m");
    EXPECT_EQ(doc.object()[3].key, "z");
    ASSERT_NE(find(doc.object(), "b"), nullptr);
    EXPECT_EQ(std::get<double>(find(doc.object(), "b")->data), 7);
    EXPECT_EQ(find(doc.object(), "c"), nullptr);
}

// Every number is read from its own text: a file written again keeps each
// value to the last bit, including digits a quick reader would round twice.
TEST(StateJsonTest, ReadsNumbersExactly) {
    struct Case {
        const char* text;
        double value;
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
    // ...992. 4.9e-324 is the smallest subnormal. 1e-400 is too small for a double and reads as
    // zero, while 1e400 in the next test is refused.
    const Case cases[] = {
        {"0.1", 0.1},
        {"1.3927926388013963e-143", 1.3927926388013963e-143},
        {"1.7161392603081718e+277", 1.7161392603081718e+277},
        {"2.1829489720880483e41", 2.1829489720880483e41},
        {"-2.0516627292152302E-283", -2.0516627292152302e-283},
        {"18446744073709551616", 18446744073709551616.0},
        {"9007199254740993", 9007199254740992.0},
        {"4.9e-324", 4.9e-324},
        {"1e-400", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = parse(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(std::get<double>(read->data), c.value);
        const auto again = parse(*format(*read));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(std::get<double>(again->data), c.value);
    }
    // -0.0 == 0.0 holds, so a plain comparison would not notice a lost sign; signbit does.
    const auto negativeZero = parse("-0");
    ASSERT_TRUE(negativeZero.has_value());
    EXPECT_TRUE(std::signbit(std::get<double>(negativeZero->data)));
}

TEST(StateJsonTest, RefusalsSayWhatAndWhere) {
    struct Case {
        const char* text;
        const char* complaint;
    };
    // Lines and columns count from 1: in {"a": 1} x the x is the tenth character, and in [1,] the
    // bracket where a value should stand is the fourth.
    const Case cases[] = {
        {"1e400", "number out of range"},
        {"[-1e400]", "number out of range"},
        {"{\"a\": 1} x", "text after the value at line 1, column 10"},
        {"{\"a\":\n  tru}", "at line 2, column"},
        {"[1,]", "at line 1, column 4"},
        {"", "at line 1, column 1"},
        {"{\"a\": 1 // note\n}", "at line 1, column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = parse(c.text);
        ASSERT_FALSE(read.has_value());
        // Only a part of the message is looked for, so rows that end in "column" leave the exact
        // column open.
        EXPECT_NE(read.error().text().find(c.complaint), std::string::npos) << read.error().text();
    }
}

}  // namespace
}  // namespace corvane::state::json
