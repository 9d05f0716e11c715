// Lexical path handling: nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::paths {

// Lexically cleaned path: repeated separators collapse, "." elements go, a
// ".." removes the element before it ("/.." stays "/"), no trailing
// separator remains. An empty path cleans to ".".
std::string clean(std::string_view path);

// Non-empty elements joined with single slashes, then cleaned. Joining only
// empty elements gives "".
std::string join(std::initializer_list<std::string_view> elements);

// Everything before the last slash, cleaned ("." when there is no slash).
std::string dirName(std::string_view path);

// The last element after removing trailing slashes ("/" for the root, "."
// for an empty path).
std::string baseName(std::string_view path);

bool isAbsolute(std::string_view path) noexcept;

}  // namespace corvane::paths
