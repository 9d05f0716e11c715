// The text of the agent's JSON answers: the numbers, strings and member
// order that the dashboard and other clients have always read.
#include "monitor/web/json_reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <nlohmann/json.hpp>

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

TEST(JsonText, WritesNumbersAsTheApiAlwaysHas) {
    struct Case {
        bj::value value;
        const char* text;
    };
    const Case cases[] = {
        {std::int64_t{4080}, "4080"},
        {std::int64_t{-7}, "-7"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {1000.0, "1000.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {72.5, "72.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1.5e15, "1.5e+15"},
        {1e21, "1e+21"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {13604650000000.002, "13604650000000.002"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonText(c.value), c.text);
    }
}

TEST(JsonText, EscapesOnlyWhatJsonNeedsAndMendsBrokenUtf8) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;  // between the quotes
    };
    const Case cases[] = {
        {"plain", "S19 Pro", "S19 Pro"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"DEL, slash and HTML characters stay", "\x7f/<>&", "\x7f/<>&"},
        {"valid UTF-8 stays", "fazenda.s\xC3\xA3o \xE2\x80\xA8 \xF0\x9F\x94\xA5", "fazenda.s\xC3\xA3o \xE2\x80\xA8 \xF0\x9F\x94\xA5"},
        {"Latin-1 byte", "caf\xe9", "caf\xEF\xBF\xBD"},
        {"stray continuation bytes, one each", "\x80\x80rig", "\xEF\xBF\xBD\xEF\xBF\xBDrig"},
        {"cut sequence at the end", "farm.\xE2\x82", "farm.\xEF\xBF\xBD"},
        {"cut sequence before ASCII: the ASCII stays", "\xE2\x82x", "\xEF\xBF\xBDx"},
        {"cut sequence before a new lead byte", "\xC3\xC3\xA3", "\xEF\xBF\xBD\xC3\xA3"},
        {"overlong form, byte by byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"quote after a cut sequence", "\xC3\"", "\xEF\xBF\xBD\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = jsonText(bj::value(c.in));
        EXPECT_EQ(text, "\"" + c.out + "\"");
        // Whatever came in, the answer is JSON a strict reader takes.
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        // Keys go through the same writer.
        EXPECT_EQ(jsonText(bj::object{{c.in, 1}}), "{\"" + c.out + "\":1}");
    }
}

TEST(JsonText, OrdersMembersByNameOrAsBuilt) {
    const bj::value value = bj::object{
        {"online", true}, {"devices", bj::array{bj::object{{"b", 1}, {"a", nullptr}}}}, {"Z", "x"}, {"é", 2}};
    EXPECT_EQ(jsonText(value), R"({"Z":"x","devices":[{"a":null,"b":1}],"online":true,"é":2})");
    EXPECT_EQ(jsonText(value, MemberOrder::asBuilt),
              R"({"online":true,"devices":[{"b":1,"a":null}],"Z":"x","é":2})");
    EXPECT_EQ(jsonText(bj::object{}), "{}");
    EXPECT_EQ(jsonText(bj::array{}), "[]");
}

// The answers were written by nlohmann::json's dump() (members by name,
// invalid UTF-8 replaced) until now; clients parse what it wrote. Strings
// and whole numbers give the same bytes. A double is written in the same
// notation and reads back as the same value; its digits are the shortest
// that do, and of those the nearest, where the former writer now and then
// gave more or a farther last one ("16.34314", not "16.343139999999998").
TEST(JsonText, SameTextAsTheFormerWriter) {
    const auto former = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::mt19937_64 random(20261218);
    std::size_t shorter = 0;
    const auto checkDouble = [&](double d) {
        const std::string ours = jsonText(d);
        const std::string theirs = former(d);
        if (ours == theirs) return;
        SCOPED_TRACE(theirs);
        ++shorter;
        EXPECT_EQ(std::strtod(ours.c_str(), nullptr), d) << ours;
        EXPECT_LE(ours.size(), theirs.size()) << ours;
        EXPECT_EQ(ours.find('e') == std::string::npos, theirs.find('e') == std::string::npos) << ours;
        EXPECT_EQ(ours.find('.') == std::string::npos, theirs.find('.') == std::string::npos) << ours;
    };
    for (int i = 0; i < 20000; ++i) {
        // Doubles of every magnitude, and the short decimals readings are.
        double d = 0;
        const std::uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) checkDouble(d);
        const double reading = static_cast<double>(random() % 2000000) / std::pow(10.0, random() % 8);
        checkDouble(reading);
        checkDouble(-reading * 1e9);
        const auto whole = static_cast<std::int64_t>(random());
        EXPECT_EQ(jsonText(whole), former(whole));
    }
    // The rare exception, not the rule.
    EXPECT_LT(shorter, 200u);
    const auto check = [&](const bj::value& ours, const nlohmann::json& theirs) {
        EXPECT_EQ(jsonText(ours), former(theirs));
    };
    for (int i = 0; i < 20000; ++i) {
        // Short runs of bytes, weighted towards the ones UTF-8 decoding hinges on.
        static constexpr unsigned char kBytes[] = {0x00, 0x1f, '"', '\\', 'a', 0x7f, 0x80, 0xbf, 0xc0, 0xc2,
                                                   0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f};
        std::string text;
        for (std::size_t n = random() % 8; n > 0; --n) {
            text.push_back(static_cast<char>(random() % 3 == 0 ? random() % 256 : kBytes[random() % sizeof kBytes]));
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        check(bj::value(text), nlohmann::json(text));
        check(bj::object{{text, 1}, {"k", text}}, nlohmann::json{{text, 1}, {"k", text}});
    }
}

TEST(JsonText, ErrorAnswerCarriesItsTextAndType) {
    http::Response res;
    sendError(res, 400, "o corpo da requisição deve ser um objeto JSON", kScanJson);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.body, R"({"error":"o corpo da requisição deve ser um objeto JSON"})");
}

}  // namespace
}  // namespace corvane::monitor::web
