// The program's own configuration folder (<config>/Corvane): readable by its
// user only, whatever the umask or what someone else did to it since.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::files {

// Creates `path` (and missing parents, 0700 less the umask) and sets the
// folder itself to 0700 whatever the umask. An existing folder is left as it
// is (tightenPrivateDir changes that). Fails with makeDirs' or chmod's error.
Error makePrivateDir(const std::string& path);

// Takes away every permission of group and others from the folder `path`
// (to 0700) and from the regular files directly in it (to 0600); links,
// sub-folders and files of other users are left alone. Returns the paths it
// changed, so that the caller can log what it found opened up; a folder
// that does not exist gives none. Fails with the first open or chmod error.
Expected<std::vector<std::string>> tightenPrivateDir(const std::string& path);

}  // namespace corvane::files
