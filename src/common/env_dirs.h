// Folder lookups from the environment, made afresh on every call.
#pragma once

#include <string>

#include "common/error.h"

namespace corvane::env {

// The variable's value, or "" when unset.
std::string get(const char* name);

// HOME when non-empty, else "$HOME is not defined". The value is returned
// untrimmed; callers that need it treat a blank value as missing.
Expected<std::string> homeDir();

// XDG_CONFIG_HOME when non-empty (must be absolute: "path in
// $XDG_CONFIG_HOME is relative"), else HOME + "/.config", else "neither
// $XDG_CONFIG_HOME nor $HOME are defined".
Expected<std::string> userConfigDir();

// The same rule with XDG_CACHE_HOME and "/.cache".
Expected<std::string> userCacheDir();

// TMPDIR when non-empty (untrimmed), else "/tmp".
std::string tempDir();

// The running program's executable as the kernel reports it: the target of
// /proc/self/exe with a trailing " (deleted)" removed.
Expected<std::string> selfExecutable();

}  // namespace corvane::env
