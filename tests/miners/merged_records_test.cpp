/*
 * Checks a view that reads several JSON records as one object without building it. For each case a
 * real merged object is made by plain assignment, and every way of reading the view (emptiness,
 * copy, iteration and lookup by key) is compared with it.
 */
#include "monitor/miners/merged_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::monitor::miners {
namespace {

using nlohmann::json;

// Records read in place must read exactly as their merged copy: the same
// members in the same order, a later record's member winning.
TEST(MergedRecords, ReadsAsTheMergedObject) {
    struct Case {
        const char* name;
        std::vector<json> records;
    };
    const Case cases[] = {
        {"none", {}},
        {"one empty", {json::object()}},
        {"one", {json{{"b", 1}, {"a", "x"}}}},
        {"two apart", {json{{"BMMiner", "2.0"}, {"Type", "S9"}}, json{{"fan1", 3000}, {"chain_rate6", "4.1"}}}},
        {"two sharing keys, the later wins",
         {json{{"Type", "S9"}, {"a", 1}, {"z", nullptr}}, json{{"Type", "S19"}, {"b", 2}, {"z", 5}}}},
        {"a later null hides a value", {json{{"k", 1}}, json{{"k", nullptr}}}},
        {"three, interleaved", {json{{"a", 1}, {"c", 1}, {"e", 1}}, json{{"b", 2}, {"c", 2}}, json{{"a", 3}, {"f", 3}}}},
        {"empty between", {json{{"x", 1}}, json::object(), json{{"w", 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const json*> pointers;
        // Starting from an empty object and not from null lets the case without records compare
        // equal. Assigning in record order makes the last record win.
        json expected = json::object();
        for (const json& record : c.records) {
            pointers.push_back(&record);
            for (auto it = record.begin(); it != record.end(); ++it) expected[it.key()] = it.value();
        }
        const MergedRecords merged(pointers);

        EXPECT_EQ(merged.empty(), expected.empty());
        EXPECT_EQ(merged.copy(), expected);
        std::vector<std::pair<std::string, json>> visited;
        merged.forEach([&](const std::string& key, const json& value) { visited.emplace_back(key, value); });
        std::vector<std::pair<std::string, json>> wanted;
        for (auto it = expected.begin(); it != expected.end(); ++it) wanted.emplace_back(it.key(), it.value());
        // Comparing lists checks the order and that a shared key is visited once: the interleaved
        // case must give a=3, b=2, c=2, e=1, f=3.
        EXPECT_EQ(visited, wanted);
        for (const auto& [key, value] : wanted) EXPECT_EQ(merged.member(key), value) << key;
        // An absent key reads as null, so `member` alone cannot tell it from a stored null.
        EXPECT_TRUE(merged.member("absent").is_null());
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
