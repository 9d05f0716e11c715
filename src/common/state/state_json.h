// The JSON of the agent's "state.json", which the installer and the agent
// both rewrite: a tree in which every number is a double, read with a few
// repairs of the text, and written in one normal form so that rewriting a
// file never changes what it means.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace corvane::state::json {

struct Member;

struct Value {
    using Array = std::vector<Value>;
    // Sorted by the byte order of the keys, each key once.
    using Object = std::vector<Member>;

    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

    bool isObject() const { return std::holds_alternative<Object>(data); }
    Object& object() { return std::get<Object>(data); }
    const Object& object() const { return std::get<Object>(data); }
};

struct Member {
    std::string key;
    Value value;
};

// Nesting levels a document may have, the outermost value counting as one.
// Reading refuses deeper documents, so that no recursion over a tree (writing
// it, destroying it) can run out of stack.
inline constexpr int kMaxDepth = 512;

// Parses one JSON value with white space around it. Each byte that is not
// valid UTF-8 becomes U+FFFD, and so does an escaped surrogate without its
// partner; of duplicate keys the last one wins. Fails with the complaint as
// message: syntax, a byte order mark, a number beyond the range of a double,
// nesting deeper than kMaxDepth.
Expected<Value> parse(std::string_view text);

// The normal form: members sorted by key at every level, two spaces of
// indentation per level, ": " after keys, "{}" and "[]" for empty
// containers, no final line feed; numbers in their shortest round-trip form
// (exponent only below 1e-6 or from 1e21 on); "<", ">", "&", U+2028 and
// U+2029 escaped. Fails on a number that is not finite or a tree deeper than
// kMaxDepth.
Expected<std::string> format(const Value& value);

// The member's value, or nullptr.
Value* find(Value::Object& object, std::string_view key);
const Value* find(const Value::Object& object, std::string_view key);
// Sets the member, keeping the object sorted.
void set(Value::Object& object, std::string_view key, Value value);

}  // namespace corvane::state::json
