#include "common/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/paths.h"

namespace corvane::files {
namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Sets `mode` on the regular file `name` of the folder `dirFd`, never
// through a link: the name is opened without following and checked by its
// descriptor, so a file swapped for a link in between is not touched.
Expected<bool> tightenFile(int dirFd, const char* name, const std::string& path) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A link, or a file gone since the listing.
        if (errno == ELOOP || errno == ENOENT) return false;
        return fail(Error::fromErrno(errno, "open " + path));
    }
    struct stat st {};
    bool changed = false;
    Error err;
    if (::fstat(fd, &st) != 0) {
        err = Error::fromErrno(errno, "stat " + path);
    } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kOthers) != 0) {
        if (::fchmod(fd, 0600) != 0) {
            err = Error::fromErrno(errno, "chmod " + path);
        } else {
            changed = true;
        }
    }
    ::close(fd);
    if (err) return fail(err);
    return changed;
}

}  // namespace

Error makePrivateDir(const std::string& path) {
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (Error err = makeDirs(path, 0700)) return err;
    if (existed) return {};
    // The umask may have taken the owner's bits; group and others never get
    // any, whatever it is.
    if (::chmod(path.c_str(), 0700) != 0) return Error::fromErrno(errno, "chmod " + path);
    return {};
}

Expected<std::vector<std::string>> tightenPrivateDir(const std::string& path) {
    std::vector<std::string> changed;
    const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno == ENOENT) return changed;
        return fail(Error::fromErrno(errno, "open " + path));
    }
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) {
        const int err = errno;
        ::close(dirFd);
        return fail(Error::fromErrno(err, "stat " + path));
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & kOthers) != 0) {
        if (::fchmod(dirFd, 0700) != 0) {
            const int err = errno;
            ::close(dirFd);
            return fail(Error::fromErrno(err, "chmod " + path));
        }
        changed.push_back(path);
    }
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(dirFd);
        return fail(Error::fromErrno(err, "open " + path));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        names.emplace_back(name);
    }
    Error first;
    for (const std::string& name : names) {
        const std::string child = paths::join({path, name});
        auto done = tightenFile(::dirfd(dir), name.c_str(), child);
        if (!done) {
            if (!first) first = done.error();
        } else if (*done) {
            changed.push_back(child);
        }
    }
    ::closedir(dir);
    if (first) return fail(first);
    return changed;
}

}  // namespace corvane::files
