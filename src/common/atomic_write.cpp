#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "common/files.h"

namespace corvane::files {
namespace {

// Copies the rest of `in` to `out`: copy_file_range, then sendfile, then a
// plain read/write loop, whichever the kernel and file systems allow. Some
// file systems answer the first copy_file_range or sendfile with 0 bytes
// instead of an error; only the read loop's end of file is trusted then.
Error copyDescriptor(int in, int out, const std::string& what) {
    bool copied = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0 && copied) return {};
        if (n == 0) break;
        if (n > 0) {
            copied = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF) {
            break;
        }
        return Error::fromErrno(errno, "copy to " + what);
    }
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n == 0 && copied) return {};
        if (n == 0) break;
        if (n > 0) {
            copied = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) break;
        return Error::fromErrno(errno, "copy to " + what);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno(errno, "read");
        }
        if (Error err = files::writeAll(out, {buffer, static_cast<std::size_t>(n)}, what)) return err;
    }
}

Error writeThenRename(const std::string& target, mode_t mode, Mode exact,
                      const std::function<Error(int fd, const std::string& temporary)>& fill) {
    const std::string temporary = target + ".new";
    // Whatever another user of the folder left under that name (a link to a
    // file of ours included) goes first: unlink removes a link, never its
    // target, and a name created here and now cannot point anywhere else.
    if (::unlinkat(AT_FDCWD, temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return Error::fromErrno(errno, "unlinkat " + temporary);
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Error::fromErrno(errno, "open " + temporary);
    Error err = exact == Mode::exact && ::fchmod(fd, mode) != 0 ? Error::fromErrno(errno, "chmod " + temporary)
                                                               : Error{};
    if (!err) err = fill(fd, temporary);
    if (::close(fd) != 0 && !err) err = Error::fromErrno(errno, "close " + temporary);
    if (err) {
        ::unlink(temporary.c_str());
        return err;
    }
    if (Error renameError = replaceFileAtomic(temporary, target)) {
        ::unlink(temporary.c_str());
        return renameError;
    }
    return {};
}

}  // namespace

Error writeAtomic(const std::string& target, std::string_view data, mode_t mode, Mode exact) {
    return writeThenRename(target, mode, exact, [&](int fd, const std::string& temporary) {
        return files::writeAll(fd, {data.data(), data.size()}, temporary);
    });
}

Error writeAtomicFromFile(const std::string& target, int sourceFd, mode_t mode) {
    return writeThenRename(target, mode, Mode::lessUmask, [&](int fd, const std::string& temporary) {
        return copyDescriptor(sourceFd, fd, temporary);
    });
}

Error replaceFileAtomic(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return Error::fromErrno(errno, "rename " + source + " " + target);
    }
    return {};
}

}  // namespace corvane::files
