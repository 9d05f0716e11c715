// Small file-system operations with the error style of the project.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::files {

// Creates `path` and every missing parent with `mode` (reduced by the umask).
// An existing folder (or link to one) is fine; anything else in the way fails.
Error makeDirs(const std::string& path, mode_t mode);

// Removes `path` with everything below it, never following symbolic links.
// A path that does not exist counts as removed.
Error removeAll(const std::string& path);

// Removes one file, symbolic link (not its target) or empty folder.
Error removeFile(const std::string& path);

// Whether opening a path follows a symbolic link at its last element.
enum class Links { follow, refuse };

// The whole content of a file. With Links::refuse a link at `path` is not
// followed and fails with an error that is(std::errc::too_many_symbolic_link_levels).
Expected<std::string> readFile(const std::string& path, Links links = Links::follow);

// Writes `data` as the new content of `path`, beside-then-rename (see
// writeAtomic): a link at `path` is replaced, its target never written. An
// existing file keeps its permission; a new one gets `mode` reduced by the umask.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to an open descriptor, retrying short writes and EINTR.
Error writeAll(int fd, std::span<const char> data, std::string_view what);

// True when something exists at `path` (links followed).
bool exists(const std::string& path);
// True when `path` is a folder (links followed).
bool isDirectory(const std::string& path);

}  // namespace corvane::files
