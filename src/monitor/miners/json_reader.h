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

// Frees what `tree` holds, the deepest values first, and leaves it null.
// nlohmann's destructor first moves the members of every object and array
// into a vector of its own; for a record of a hundred members that vector
// is large enough that glibc first merges every small block freed so far,
// and the next reply's tree then paid for it in nearly every allocation.
// Recursive: for trees no deeper than the readers take.
void releaseJson(nlohmann::json& tree);

}  // namespace corvane::monitor::miners
