#include "monitor/miners/reply_end.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::monitor::miners {
namespace {

using namespace std::string_literals;

// Where the reply ends, fed whole and fed one byte at a time (replies arrive
// in pieces cut anywhere, an escape or a string included).
struct Found {
    std::size_t end;
    bool complete;
};

Found scanWhole(const std::string& bytes) {
    ReplyEnd scanner;
    const std::size_t end = scanner.feed(bytes);
    return {end, scanner.complete()};
}

Found scanByteByByte(const std::string& bytes) {
    ReplyEnd scanner;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (scanner.feed(std::string_view(bytes).substr(i, 1)) == 0) return {i, scanner.complete()};
    }
    return {ReplyEnd::npos, scanner.complete()};
}

TEST(ReplyEnd, FindsTheEndOfTheReply) {
    constexpr std::size_t none = ReplyEnd::npos;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t end;
        bool complete;  // after the bytes up to the end
    };
    const Case cases[] = {
        {"NUL after the object", R"({"a":1})"s + '\0', 7, true},
        {"newline after the object", "{\"a\":1}\nrest", 7, true},
        {"CR LF after the object", "{\"a\":1}\r\n", 8, true},
        {"newlines inside the object", "{\n\"a\": [\n1,\n2\n]\n}\n", 17, true},
        {"newlines before the value", "\n\r\n {\"a\":1}\n", 11, true},
        {"braces and newline escapes inside strings", "{\"m\":\"}]\\n\\\"{\"}\n", 15, true},
        {"escaped backslash before the closing quote", "{\"m\":\"\\\\\"}\n", 10, true},
        {"merged replies", "{\"a\":1}{\"b\":2}\n", 14, true},
        {"NUL alone", "\0"s, 0, false},
        {"NUL inside an open string", "{\"m\":\"ab"s + '\0' + "cd", none, false},
        // A part's own terminator inside a joined reply is not its end.
        {"NUL inside an open object", "{\"a\":{\"b\":1}"s + '\0' + ",\"c\":2}" + '\0', 20, true},
        {"no end yet", "{\"a\":[1,2", none, false},
        {"newline while a bracket is open", "{\"a\":\n", none, false},
        {"a stray closing bracket", "}]{\"a\":1}\n", 9, true},
        {"garbage text line", "HTTP/1.1 400 Bad Request\r\n", 25, false},
        {"white space only", " \n\r\n", none, false},
        {"empty", "", none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Found found : {scanWhole(c.bytes), scanByteByByte(c.bytes)}) {
            EXPECT_EQ(found.end, c.end);
            EXPECT_EQ(found.complete, c.complete);
        }
    }
}

// Strings are passed over sixteen bytes at a time: their end, and an escaped
// quote that is not their end, must be seen wherever they fall.
TEST(ReplyEnd, SeesQuotesAnywhereInALongString) {
    for (std::size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        const std::string text(at, 'a');
        // The closing brace inside the string is not the end; the one after is.
        const std::string escaped = "{\"m\":\"" + text + "\\\"}\n" + text + "\"}\n";
        for (const Found found : {scanWhole(escaped), scanByteByByte(escaped)}) {
            EXPECT_EQ(found.end, escaped.size() - 1);
            EXPECT_TRUE(found.complete);
        }
        const std::string plain = "{\"m\":\"" + text + "\"}\n" + text;
        EXPECT_EQ(scanWhole(plain).end, 8 + at);
    }
}

}  // namespace
}  // namespace corvane::monitor::miners
