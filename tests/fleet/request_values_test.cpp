// How the agent's routes read a request's JSON body and query.
#include "monitor/web/request_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::monitor::web {
namespace {

// Arrays inside one another, so nested(2) is "[[]]". The text is valid JSON at any depth, which
// leaves depth as the only ground for refusing it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RequestBody, TellsJsonFromAnythingElse) {
    struct Case {
        const char* name;
        std::string body;
        // The two answers differ only for deep nesting: isJsonText() judges syntax alone, while
        // parseBody() also refuses anything deeper than kMaxBodyDepth. The 60000 levels make sure
        // that the syntax check itself copes with such depth.
        bool json;    // isJsonText
        bool parsed;  // parseBody
    };
    const Case cases[] = {
        {"object", R"({"name":"S19","port":4028})", true, true},
        {"white space around", " \r\n\t{} \n", true, true},
        {"a bare value", "42", true, true},
        {"empty", "", false, false},
        {"only white space", "  ", false, false},
        {"two values", "{} {}", false, false},
        {"text after the value", "{} x", false, false},
        {"cut off", R"({"name":"S1)", false, false},
        {"trailing comma", R"({"a":1,})", false, false},
        {"comment", "{} // no", false, false},
        {"single quotes", "{'a':1}", false, false},
        {"invalid UTF-8 in a string", "{\"name\":\"caf\xe9\"}", false, false},
        {"byte order mark", "\xEF\xBB\xBF{}", false, false},
        {"nesting the tree is kept to", nested(kMaxBodyDepth), true, true},
        {"deeper: JSON, but no tree is made of it", nested(kMaxBodyDepth + 1), true, false},
        {"far deeper", nested(60000), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isJsonText(c.body), c.json);
        EXPECT_EQ(parseBody(c.body).has_value(), c.parsed);
    }
}

TEST(RequestBody, PortMember) {
    struct Case {
        const char* body;
        std::optional<std::uint16_t> port;
    };
    // A missing or null port means the default, and 4029.0 passes because its value is whole. The
    // range has to be checked before narrowing to 16 bits: 65536 would become 0, and
    // 18446744073709551615, the largest unsigned 64-bit value, would become 65535 and look valid.
    const Case cases[] = {
        {"{}", 4028},
        {R"({"port":null})", 4028},
        {R"({"port":1})", 1},
        {R"({"port":65535})", 65535},
        {R"({"port":4029.0})", 4029},
        {R"({"port":0})", std::nullopt},
        {R"({"port":65536})", std::nullopt},
        {R"({"port":-1})", std::nullopt},
        {R"({"port":18446744073709551615})", std::nullopt},
        {R"({"port":80.5})", std::nullopt},
        {R"({"port":"80"})", std::nullopt},
        {R"({"port":true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto body = parseBody(c.body);
        // Stops the test before get_object() is used on a body that failed to parse or is no
        // object.
        ASSERT_TRUE(body && body->is_object());
        EXPECT_EQ(portMember(body->get_object()), c.port);
    }
}

TEST(RequestQuery, HoursOfTheHistory) {
    struct Case {
        const char* query;
        std::optional<std::int64_t> hours;  // nothing: refused
    };
    // 2160 hours are 90 days, and without the parameter 24 are taken. The value must be digits and
    // nothing else: "%205" stands for a space and a 5 and is refused, as are a sign and a unit.
    // The last number does not fit in 64 bits and must be refused, not wrapped or clamped.
    const Case cases[] = {
        {"", 24},           {"hours=1", 1},    {"hours=2160", 2160}, {"device=x&hours=48", 48},
        {"hours=0", {}},    {"hours=2161", {}}, {"hours=-1", {}},     {"hours=1h", {}},
        {"hours=", {}},     {"hours=+5", {}},   {"hours=%205", {}},   {"hours=99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        http::Request req;
        req.rawQuery = c.query;
        const auto hours = hoursParam(req);
        if (c.hours) {
            ASSERT_TRUE(hours) << hours.error().text();
            EXPECT_EQ(*hours, *c.hours);
        } else {
            // Every refusal gives the same text, whether the value is out of range or no number at
            // all.
            ASSERT_FALSE(hours);
            EXPECT_EQ(hours.error().text(), "\"hours\" deve ser um número inteiro de 1 a 2160");
        }
    }
}

}  // namespace
}  // namespace corvane::monitor::web
