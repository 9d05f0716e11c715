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

// How the ".new" file's mode is set.
enum class Mode {
    lessUmask,  // `mode` reduced by the umask, as for any file the user's programs make
    exact,      // `mode` itself, whatever the umask: files private to us
};

// Writes `data` to target + ".new" and renames it over `target`. Whatever
// is left at the ".new" name from an earlier run (or planted there, a link
// included) is removed first, never followed; the ".new" file is then
// created afresh with `mode`. Returns the failing step's platform error; the
// ".new" file is removed after a failed write or rename.
Error writeAtomic(const std::string& target, std::string_view data, mode_t mode, Mode exact = Mode::lessUmask);

// The same with the whole content of the open file `sourceFd`, copied by the
// kernel where it can (no copy through our memory).
Error writeAtomicFromFile(const std::string& target, int sourceFd, mode_t mode);

// Renames `source` over `target` in one step.
Error replaceFileAtomic(const std::string& source, const std::string& target);

}  // namespace corvane::files
