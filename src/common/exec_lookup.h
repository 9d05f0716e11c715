// Finding programs on the search path.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::exec {

// A name holding "/" is returned unchanged when it names an executable file.
// Otherwise the PATH entries are tried in order (an empty entry is the
// current folder); the first candidate that is not a folder and may be
// executed wins and is returned as the entry joined with the name. When that
// candidate came from a relative entry, the lookup fails: a program picked up
// from the current folder is never run.
Expected<std::string> lookPath(std::string_view name);

}  // namespace corvane::exec
