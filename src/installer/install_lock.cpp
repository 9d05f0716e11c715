#include "installer/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/files.h"
#include "common/paths.h"

namespace corvane::installer {

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

InstallLock lockInstallation(const std::string& installDir) {
    const std::string path = paths::join({paths::dirName(installDir), ".corvane-monitor.lock"});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    // Without HOME the folder is the shared temporary folder, where another
    // user could leave a lock file of their own and hold it forever.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ::close(fd);
        return {};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstallLock(fd);
    if (errno != EWOULDBLOCK) {
        ::close(fd);
        return {};
    }
    (void)files::writeAll(STDERR_FILENO, {kWaitingMessage, std::strlen(kWaitingMessage)}, "standard error");
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return {};
        }
    }
    return InstallLock(fd);
}

}  // namespace corvane::installer
