/*
 * Feeds raw reply bytes to decodeReply and checks the outcome: a map from each answered command to
 * its reply object, or an error with a kind and a Portuguese text. The sample replies below are
 * spliced as text into joined, truncated or malformed ones, so the bytes of each case stay under
 * the test's control. One table covers how replies are framed, repaired and refused, and a second
 * covers which JSON is accepted. The last tests check where the decoded values are allocated and
 * that their content is left unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "monitor/miners/family.h"

namespace corvane::monitor::miners {
namespace {

using json = boost::json::value;
using namespace std::string_literals;

// Ends in the closing brace, with no NUL or newline after it. One case cuts that last character
// off to put a comma before it, so text added at the end would break the case.
const std::string kSummary =
    R"({"STATUS":[{"STATUS":"S","When":1,"Code":11,"Msg":"Summary","Description":"cgminer 4.9.0"}],)"
    R"("SUMMARY":[{"Elapsed":10,"GHS 5s":"13.5"}],"id":1})";
// The first piece needs the x delimiter: "1 Pool(s)" followed by its quote contains the two
// characters that would end a plain raw string.
const std::string kPools =
    R"x({"STATUS":[{"STATUS":"S","When":1,"Code":7,"Msg":"1 Pool(s)","Description":"cgminer 4.9.0"}],)x"
    R"("POOLS":[{"POOL":0,"URL":"stratum+tcp://pool.example:3333"}],"id":1})";
// A refusal in the usual shape, with STATUS an array of records; its Msg is what the error's text
// ends with.
const std::string kRefused =
    R"({"STATUS":[{"STATUS":"E","When":1,"Code":14,"Msg":"Invalid command","Description":"cgminer 4.9.0"}],"id":1})";
// Here STATUS is itself a string and the other members lie beside it, so there is no array to look
// into.
const std::string kFlatRefusal =
    R"({"STATUS":"E","When":1,"Code":14,"Msg":"invalid cmd","Description":"whatsminer v1.1"})";

// What a row expects; refused and invalid are turned into the ReplyError of the same name when the
// row is checked.
enum class Outcome { ok, refused, invalid };

// The command matters as much as the bytes: kSummary alone is a full answer to "summary" but a
// refusal for "summary+pools", where a place is missing. A command refused in its own place is
// merely left out as long as another was answered; when every one is refused, the whole reply is.
TEST(MinerReplyDecoding, RepairsSplitsJoinedRepliesAndRefusesCleanly) {
    struct Case {
        const char* what;
        std::string command;
        std::string bytes;
        Outcome outcome;
        // Compared in order with the keys as the decoded map yields them, which is alphabetical:
        // "summary+pools" expects pools first.
        std::vector<std::string> commands;  // answered, when ok
        std::string message;                // the error's text, when not ok
    };
    // The s suffix on literals holding \0 keeps the NUL in the string; without it the text would
    // end there and the case would test something else. Positions in the messages count from 1:
    // the reply cut to 40 bytes fails at byte 41, just past its end, and the HTTP answer at byte
    // 1, its first letter.
    const Case cases[] = {
        {"one reply", "summary", kSummary, Outcome::ok, {"summary"}, ""},
        {"one reply with its NUL and a trailing comma", "summary",
         kSummary.substr(0, kSummary.size() - 1) + ",}\0"s, Outcome::ok, {"summary"}, ""},
        {"one reply in the joined form", "summary", R"({"summary":[)" + kSummary + "]}", Outcome::ok,
         {"summary"}, ""},
        {"joined reply", "summary+pools", R"({"summary":[)" + kSummary + R"(],"pools":[)" + kPools + R"(],"id":1})",
         Outcome::ok, {"pools", "summary"}, ""},
        {"joined reply, keys in another case", "summary+pools",
         R"({"SUMMARY":[)" + kSummary + R"(],"Pools":[)" + kPools + "]}", Outcome::ok, {"pools", "summary"}, ""},
        {"joined reply as merged replies", "summary+pools", kSummary + kPools + "\0"s, Outcome::ok,
         {"pools", "summary"}, ""},
        {"joined reply naming a command twice", "summary+summary", R"({"summary":[)" + kSummary + "]}", Outcome::ok,
         {"summary"}, ""},
        {"joined reply with one command refused", "summary+devs",
         R"({"summary":[)" + kSummary + R"(],"devs":[)" + kRefused + "]}", Outcome::ok, {"summary"}, ""},
        {"joined reply with every command refused", "summary+devs",
         R"({"summary":[)" + kRefused + R"(],"devs":[)" + kRefused + "]}", Outcome::refused, {},
         "comando recusado pelo minerador: Invalid command"},
        {"joined command refused as a whole", "summary+devs", kFlatRefusal, Outcome::refused, {},
         "comando recusado pelo minerador: invalid cmd"},
        {"joined reply answering other commands", "summary+pools", R"({"stats":[)" + kSummary + "]}",
         Outcome::invalid, {}, "resposta inválida: nenhum dos comandos pedidos foi respondido"},
        // Firmwares that end each reply of a joined request with a NUL: the
        // read stops at the first, and one command per request follows.
        {"joined reply cut at the NUL after its first reply", "summary+pools", kSummary, Outcome::refused, {},
         "comando recusado pelo minerador: os comandos juntos não foram todos respondidos"},
        {"joined reply cut at a NUL in the joined form", "summary+pools", R"({"summary":[)" + kSummary + "]}",
         Outcome::refused, {}, "comando recusado pelo minerador: os comandos juntos não foram todos respondidos"},
        {"joined reply with a refusal and a missing place", "summary+devs+pools",
         R"({"summary":[)" + kSummary + R"(],"devs":[)" + kRefused + "]}", Outcome::refused, {},
         "comando recusado pelo minerador: os comandos juntos não foram todos respondidos"},
        {"joined reply with a NUL inside it", "summary+pools",
         R"({"summary":[)" + kSummary + "\0"s + R"(],"pools":[)" + kPools + "\0"s + R"(],"id":1})", Outcome::ok,
         {"pools", "summary"}, ""},
        {"refusal", "devdetails", kRefused, Outcome::refused, {}, "comando recusado pelo minerador: Invalid command"},
        {"refusal in the flat form", "version", kFlatRefusal, Outcome::refused, {},
         "comando recusado pelo minerador: invalid cmd"},
        {"empty reply", "summary", "", Outcome::invalid, {}, "resposta inválida: resposta vazia"},
        {"only NULs", "summary", "\0\0"s, Outcome::invalid, {}, "resposta inválida: resposta vazia"},
        {"no STATUS", "summary", R"({"SUMMARY":[]})", Outcome::invalid, {}, "resposta inválida: falta o membro STATUS"},
        {"not an object", "summary", "42", Outcome::invalid, {}, "resposta inválida: falta o membro STATUS"},
        {"truncated", "summary", kSummary.substr(0, 40), Outcome::invalid, {},
         "resposta inválida: JSON ilegível perto do byte 41"},
        {"an HTTP answer", "summary", "HTTP/1.1 400 Bad Request\r\n\r\n", Outcome::invalid, {},
         "resposta inválida: JSON ilegível perto do byte 1"},
        {"garbage bytes", "summary", "\xff\xfe\x01garbage", Outcome::invalid, {},
         "resposta inválida: JSON ilegível perto do byte 1"},
        {"nested too deep", "summary", std::string(40, '[') + std::string(40, ']'), Outcome::invalid, {},
         "resposta inválida: aninhamento profundo demais"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decodeReply(c.command, c.bytes);
        switch (c.outcome) {
            case Outcome::ok: {
                ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
                std::vector<std::string> answered;
                for (const auto& [command, reply] : *decoded) {
                    answered.push_back(command);
                    // The value must be the reply object itself, with its own STATUS, and not the
                    // array that the joined form wraps it in.
                    EXPECT_TRUE(reply.is_object() && reply.get_object().contains("STATUS")) << command;
                }
                // Checks the exact set, so a refused command that slipped into the map would fail
                // the row as surely as a missing one.
                EXPECT_EQ(answered, c.commands);
                break;
            }
            case Outcome::refused:
            // Both failures are checked alike, on the kind of error and on its full text, so a
            // change of wording has to be made in the table too.
            case Outcome::invalid: {
                ASSERT_FALSE(decoded.has_value());
                const ReplyError kind = c.outcome == Outcome::refused ? ReplyError::refused : ReplyError::invalid;
                EXPECT_TRUE(decoded.error().is(kind));
                EXPECT_EQ(decoded.error().text(), c.message);
                break;
            }
        }
    }
}

// What the JSON inside a reply may hold, read the way the parsers expect it.
TEST(MinerReplyDecoding, ReadsStrictJsonAndRefusesTheRest) {
    // The record is pasted in as text and not built as a value, which lets a case hold JSON that
    // no serializer would write, such as 01 or a bare key.
    const auto summaryWith = [](const std::string& record) {
        return R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[)" + record + "]}";
    };
    // Opens and closes that many arrays, one inside the other: nested(2) is [[]]. Within a record,
    // the third level, nested(29) reaches level 32 and is accepted; nested(30) makes 33 and is
    // refused.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<json> record;  // SUMMARY's first record; nothing when refused
    };
    const Case cases[] = {
        {"the later of two equal keys wins", summaryWith(R"({"a":1,"b":2,"a":3})"), json{{"a", 3}, {"b", 2}}},
        {"whole numbers of every size", summaryWith(R"({"u":18446744073709551615,"n":-9223372036854775808})"),
         json{{"u", UINT64_MAX}, {"n", INT64_MIN}}},
        {"escapes, \\u ones included", summaryWith(R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})"),
         json{{"s", "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"}}},
        {"UTF-8 as it came", summaryWith("{\"s\":\"caf\xC3\xA9\"}"), json{{"s", "caf\xC3\xA9"}}},
        // The reply object and its SUMMARY array are the first two levels.
        {"nesting up to the limit", summaryWith(R"({"d":)" + nested(29) + "}"),
         json{{"d", boost::json::parse(nested(29))}}},
        {"nesting past the limit", summaryWith(R"({"d":)" + nested(30) + "}"), std::nullopt},
        {"a lone surrogate", summaryWith(R"({"s":"\ud800"})"), std::nullopt},
        {"a leading zero", summaryWith(R"({"n":01})"), std::nullopt},
        {"a key without quotes", summaryWith("{n:1}"), std::nullopt},
        {"a value after the reply", summaryWith("{}") + " 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decodeReply("summary", c.bytes);
        if (!c.record) {
            ASSERT_FALSE(decoded.has_value());
            // Only the kind is checked here, not the text, so these rows do not depend on the
            // position reported.
            EXPECT_TRUE(decoded.error().is(ReplyError::invalid));
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        // Compares the whole record, so an extra or missing member fails it; the order of the
        // members does not count.
        EXPECT_EQ(decoded->at("summary").at("SUMMARY").at(0), *c.record);
    }
}

// A poll decodes its replies into memory of its own, which holds them
// whole: another reply decoded meanwhile elsewhere leaves them as they were.
TEST(MinerReplyDecoding, BuildsTheValuesInTheMemoryItIsGiven) {
    // Must be declared before decoded: the storage_ptr made from its address does not own it, and
    // the values have to be destroyed while their memory still exists.
    boost::json::monotonic_resource memory;
    auto decoded = decodeReply("summary+pools", R"({"summary":[)" + kSummary + R"(],"pools":[)" + kPools + "]}",
                               boost::json::storage_ptr(&memory));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    // Decoded without a resource, so it takes the default one; the checks after it show that the
    // first replies did not change.
    ASSERT_TRUE(decodeReply("pools", kPools).has_value());
    for (const auto& [command, reply] : *decoded) {
        SCOPED_TRACE(command);
        // Compares addresses, because equal content would not reveal a copy made in other memory.
        // The next line asks the same of a value further inside.
        EXPECT_EQ(reply.storage().get(), &memory);
        EXPECT_EQ(reply.at("STATUS").at(0).storage().get(), &memory);
    }
    // Equality looks at content and not at storage, so a reply held in memory can be compared with
    // one parsed into the default resource.
    EXPECT_EQ(decoded->at("summary"), boost::json::parse(kSummary));
    EXPECT_EQ(decoded->at("pools"), boost::json::parse(kPools));
}

// Only the joined form's wrapping is taken off: STATUS, id and the section under its own
// upper-case key must all remain, as in the same text parsed directly.
TEST(MinerReplyDecoding, KeepsTheReplyObjectAsTheFirmwareSentIt) {
    const auto decoded = decodeReply("summary+pools", R"({"summary":[)" + kSummary + R"(],"pools":[)" + kPools + "]}");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->at("summary"), boost::json::parse(kSummary));
    EXPECT_EQ(decoded->at("pools"), boost::json::parse(kPools));
}

}  // namespace
}  // namespace corvane::monitor::miners
