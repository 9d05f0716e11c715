// A strict JSON reader for miner replies that builds nlohmann's tree several
// times faster than nlohmann's own parser (whose lexer keeps a copy of
// every token for its error messages): on a farm of thousands of miners,
// parsing the replies was most of the agent's work.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::monitor::miners {

// The tree of `text`, exactly as nlohmann::json::parse builds it (the same
// value types, the later of two equal keys kept). It takes only what it is
// sure of and gives nullopt for anything else: a syntax error, a "\u" escape,
// a byte above 0x7F in a string, a number out of a double's range, nesting
// deeper than `maxDepth`. The caller then leaves the text to nlohmann's
// parser, which reads it or says why not.
std::optional<nlohmann::json> readJson(std::string_view text, std::size_t maxDepth);

}  // namespace corvane::monitor::miners
