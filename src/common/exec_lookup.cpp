/*
 * Resolves a program name to a file that may be executed, either directly when the name holds a
 * slash or by trying the PATH entries in order. Both ways use checkExecutable, which answers 0 or
 * an errno value; the direct way reports that value, while the search just moves on to the next
 * entry.
 */
#include "common/exec_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env_dirs.h"
#include "common/paths.h"

namespace corvane::exec {
namespace {

int checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // AT_EACCESS checks with the effective user and group, the ones an exec would use, rather than
    // the real ones.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

Error notFound(std::string_view name, std::string_view why) {
    return Error::message("exec: \"" + std::string(name) + "\": " + std::string(why));
}

}  // namespace

Expected<std::string> lookPath(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        const std::string path(name);
        if (const int err = checkExecutable(path); err != 0) {
            return fail(Error::fromErrno(err, "exec: \"" + path + "\""));
        }
        return path;
    }
    if (name.empty()) return fail(notFound(name, "executable file not found in $PATH"));
    const std::string searchPath = env::get("PATH");
    std::size_t begin = 0;
    for (;;) {
        const std::size_t colon = searchPath.find(':', begin);
        std::string_view dir = std::string_view(searchPath).substr(
            begin, colon == std::string::npos ? std::string::npos : colon - begin);
        // An empty entry comes from a leading, doubled or trailing colon, or from an unset PATH,
        // which is searched as one empty entry.
        if (dir.empty()) dir = ".";
        const std::string candidate = paths::join({dir, name});
        if (checkExecutable(candidate) == 0) {
            // A relative hit ends the search with an error, even if a later absolute entry holds
            // the same program.
            if (!paths::isAbsolute(candidate)) {
                return fail(notFound(name, "cannot run executable found relative to current directory"));
            }
            return candidate;
        }
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    return fail(notFound(name, "executable file not found in $PATH"));
}

}  // namespace corvane::exec
