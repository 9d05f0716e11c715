/*
 * Creates, removes, reads and writes files and folders, turning errno values into Error messages
 * that name the step and the path. Removal tries the cheap calls first and walks a tree through
 * open descriptors only when a folder turns out not to be empty. writeFile picks the mode and
 * leaves the replacing to writeAtomic, which in turn uses writeAll for the bytes.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/atomic_write.h"
#include "common/paths.h"

namespace corvane::files {
namespace {

// Closes a descriptor on scope exit.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Empties the folder open as `dirFd`, depth first, without following links.
int removeContents(int dirFd) {
    // On success the stream owns dirFd and closedir closes it; on failure it is still ours to
    // close. Either way the caller must not use or close it again.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(dirFd);
        return err;
    }
    int firstError = 0;
    // The names are collected before anything is removed, because readdir need not give a
    // consistent listing of a folder that changes while it is read.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
        // Unlinking comes first, so a symbolic link goes as a link and is never entered. ENOENT
        // means someone else removed the entry, which is just as good.
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Linux answers EISDIR when asked to unlink a folder, POSIX names EPERM. Any other error
        // is final for this entry.
        if (errno != EISDIR && errno != EPERM) {
            if (firstError == 0) firstError = errno;
            continue;
        }
        // If the name has become a link since the unlink attempt, O_NOFOLLOW makes this fail
        // instead of leading the removal out of the tree.
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (firstError == 0) firstError = errno;
            continue;
        }
        // One failure does not stop the walk: the rest is still removed and the first error is the
        // one reported.
        if (const int err = removeContents(child); err != 0 && firstError == 0) firstError = err;
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && firstError == 0) {
            firstError = errno;
        }
    }
    ::closedir(dir);
    return firstError;
}

}  // namespace

Error makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::fromErrno(ENOTDIR, "mkdir " + path);
    }
    // A path too long for the system can never be made. Climbing its parents
    // would make folders for nothing, one call deep per element, each copying
    // the path: a HOME of 100,000 bytes took minutes.
    if (errno == ENAMETOOLONG) return Error::fromErrno(errno, "mkdir " + path);
    const std::string parent = paths::dirName(path);
    // The climb ends at the root, the current folder or a path that is its own parent. For /a/b/c
    // where only /a exists, the inner call makes /a/b, then this one makes /a/b/c.
    if (parent != path && parent != "." && parent != "/") {
        if (Error err = makeDirs(parent, mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved because the checks below overwrite errno.
        const int err = errno;
        // Someone else may have made it in the meantime.
        if (::lstat(path.c_str(), &st) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return Error::fromErrno(err, "mkdir " + path);
    }
    return {};
}

Error removeAll(const std::string& path) {
    if (path.empty()) return {};
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    const int unlinkError = errno;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Error() : Error::fromErrno(errno, "unlinkat " + path);
    }
    // For a non-folder the rmdir error would only say that it is no folder, so the earlier unlink
    // error is reported.
    if (!S_ISDIR(st.st_mode)) return Error::fromErrno(unlinkError, "unlinkat " + path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno(errno, "open " + path);
    const int contentsError = removeContents(fd);
    // The outcome of this rmdir decides, not contentsError: if the folder is gone, an error met on
    // the way no longer matters.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    return Error::fromErrno(contentsError != 0 ? contentsError : errno, "unlinkat " + path);
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    const int unlinkError = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    // The rmdir error tells more, unless the object is no folder at all.
    return Error::fromErrno(errno == ENOTDIR ? unlinkError : errno, "remove " + path);
}

Expected<std::string> readFile(const std::string& path, Links links) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0)));
    if (file.fd < 0) return fail(Error::fromErrno(errno, "open " + path));
    std::string data;
    struct stat st {};
    // The size is only a hint to save reallocations. The loop reads to the end of file, since
    // files under /proc report size 0 and others may grow meanwhile.
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno(errno, "read " + path));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

Error writeAll(int fd, std::span<const char> data, std::string_view what) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno(errno, "write " + std::string(what));
        }
        // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers
        // the remaining 6.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
    // An existing file keeps its permission, as it did when it was truncated
    // and written in place; a link is replaced like anything else.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Exact mode keeps the umask out of it: with umask 022 an existing 0664 file would
        // otherwise come back as 0644.
        return writeAtomic(path, data, st.st_mode & 07777, Mode::exact);
    }
    return writeAtomic(path, data, mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvane::files
