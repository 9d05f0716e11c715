// Replacing files that other programs run or read, so that no reader ever
// sees one half written: the data goes to "<target>.new" beside the target,
// which is then renamed over it. The target is never opened for writing, so
// a running executable can be replaced too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::files {

// Writes `data` to target + ".new" (created with `mode` less the umask, or
// truncated, keeping its mode, when left over from an earlier run) and
// renames it over `target`. Returns the failing step's platform error; after
// a failed rename the ".new" file is removed.
Error writeAtomic(const std::string& target, std::string_view data, mode_t mode);

// The same with the whole content of the open file `sourceFd`, copied by the
// kernel where it can (no copy through our memory).
Error writeAtomicFromFile(const std::string& target, int sourceFd, mode_t mode);

// Renames `source` over `target` in one step.
Error replaceFileAtomic(const std::string& source, const std::string& target);

}  // namespace corvane::files
