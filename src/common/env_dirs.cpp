/*
 * Finds per-user folders, the temporary folder and the running executable's path. Every variable
 * is read through get, which makes unset and empty look the same, so an empty variable falls
 * through to the next choice. The config and cache lookups share one rule in xdgDir and differ
 * only in variable and suffix.
 */
#include "common/env_dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace corvane::env {
namespace {

Expected<std::string> xdgDir(const char* variable, std::string_view homeSuffix) {
    std::string dir = get(variable);
    if (dir.empty()) {
        dir = get("HOME");
        if (dir.empty()) {
            return fail(Error::message(std::string("neither $") + variable + " nor $HOME are defined"));
        }
        // The suffix brings its own slash: HOME=/home/u with "/.config" gives /home/u/.config.
        dir += homeSuffix;
    } else if (dir.front() != '/') {
        return fail(Error::message(std::string("path in $") + variable + " is relative"));
    }
    return dir;
}

}  // namespace

std::string get(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

Expected<std::string> homeDir() {
    std::string home = get("HOME");
    if (home.empty()) return fail(Error::message("$HOME is not defined"));
    return home;
}

Expected<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", "/.config"); }

Expected<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", "/.cache"); }

std::string tempDir() {
    std::string dir = get("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

Expected<std::string> selfExecutable() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
        // readlink does not report truncation, so a result that fills the buffer may be cut off
        // and only a shorter one is accepted. A 300-byte path fills the first 256 bytes, then fits
        // in 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (buffer.size() >= kDeleted.size() && std::string_view(buffer).ends_with(kDeleted)) {
        buffer.resize(buffer.size() - kDeleted.size());
    }
    return buffer;
}

}  // namespace corvane::env
