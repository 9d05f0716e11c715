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
            outer.data.emplace<Value::Array>().push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    EXPECT_TRUE(format(nest(kMaxDepth)).has_value());
    const auto tooDeep = format(nest(kMaxDepth + 1));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().text(), "nesting deeper than 512 levels");
}

TEST(StateJsonTest, SetKeepsMembersSortedAndReplaces) {
    Value doc = object();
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

}  // namespace
}  // namespace corvane::state::json
