#include "installer/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/atomic_write.h"
#include "installer/command_line.h"
#include "installer/desktop_shortcuts.h"
#include "installer/install_lock.h"
#include "installer/launch.h"
#include "installer/layout.h"
#include "installer/local_bin_links.h"
#include "installer/process_termination.h"
#include "installer/systemd_service.h"
#include "system/startup.h"

namespace corvane::installer {
namespace {

constexpr int kCleanupAttempts = 40;
constexpr std::chrono::milliseconds kCleanupPause{100};
constexpr const char* kCleanupCopyName = "corvane-cleanup";

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string cleanupDirectory() {
    return paths::join({env::tempDir(), "Corvane-Uninstall-" + std::to_string(::getuid())});
}

// Makes the cleanup folder afresh and opens it. Its name is predictable and
// its parent is usually writable by every user, so only a folder that this
// run created qualifies: mkdir fails on anything already there (another
// user's folder, or a link, which it never follows), and the checks run on
// the open folder, so a swap after them cannot redirect what we write.
Expected<Descriptor> createPrivateFolder(const std::string& dir) {
    (void)files::removeAll(dir);  // left by an earlier uninstall; what is not ours stays
    if (Error err = files::makeDirs(paths::dirName(dir), 0700)) return fail(err);
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(Error::fromErrno(errno, "mkdir " + dir));
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return fail(Error::fromErrno(errno, "open " + dir));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return fail(Error::message("pasta temporaria de outro usuario: " + dir));
    }
    // A restrictive umask may have taken our own rights; nobody else has any.
    if ((st.st_mode & 0777) != 0700) {
        if (::fchmod(folder.get(), 0700) != 0 || ::fstat(folder.get(), &st) != 0) {
            return fail(Error::fromErrno(errno, "chmod " + dir));
        }
        if ((st.st_mode & 0777) != 0700) return fail(Error::message("pasta temporaria insegura: " + dir));
    }
    return folder;
}

// True when `dir` still names the folder open as `folder`, so that starting
// the copy by its path runs the file we wrote.
bool stillNames(const std::string& dir, const Descriptor& folder) {
    struct stat byPath {};
    struct stat opened {};
    return ::lstat(dir.c_str(), &byPath) == 0 && ::fstat(folder.get(), &opened) == 0 &&
           S_ISDIR(byPath.st_mode) && byPath.st_dev == opened.st_dev && byPath.st_ino == opened.st_ino;
}

// Copies `self` into the open folder; the path through /proc keeps the
// write inside that very folder whatever happens to its name meanwhile.
Error writeCopy(const std::string& self, const Descriptor& folder) {
    const int source = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return Error::fromErrno(errno, "open " + self);
    const std::string target =
        "/proc/self/fd/" + std::to_string(folder.get()) + "/" + kCleanupCopyName;
    Error err = files::writeAtomicFromFile(target, source, 0700);
    ::close(source);
    return err;
}

// Writes the cleanup copy and starts it detached. False when no copy runs;
// whatever was written for it is gone again by then.
bool startCleanupCopy() {
    const auto self = env::selfExecutable();
    if (!self) return false;
    const std::string dir = cleanupDirectory();
    auto folder = createPrivateFolder(dir);
    if (!folder) return false;

    const bool written = !writeCopy(*self, *folder);
    if (written && stillNames(dir, *folder)) {
        process::Command cmd{paths::join({dir, kCleanupCopyName}), {kCleanupMarker, installedDirectory()}};
        detachInstallerChildProcess(cmd);
        // A temporary folder mounted without execute rights, among others,
        // gets this far and then fails to start.
        if (process::start(cmd)) return true;
    }
    (void)::unlinkat(folder->get(), kCleanupCopyName, 0);
    (void)::unlinkat(folder->get(), (std::string(kCleanupCopyName) + ".new").c_str(), 0);
    if (stillNames(dir, *folder)) (void)::rmdir(dir.c_str());
    return false;
}

}  // namespace

Error uninstall() {
    const InstallLock lock = lockInstallation(installedDirectory());
    terminateProcessByName("corvane-monitor");
    terminateProcessByName("lumoret-monitor");
    (void)system::EnsureStartWithSystem(false, installedExecutable());
    removeSystemdUserService();
    removeLinuxDesktopShortcuts();
    removeLocalBinLinks();
    (void)files::removeFile(installedExecutable());
    (void)files::removeFile(installedIconPath());
    if (!startCleanupCopy()) {
        // Linux lets a running program delete its own file and folder, so the
        // uninstaller copy inside it is no obstacle.
        (void)files::removeAll(installedDirectory());
    }
    return {};
}

void cleanupInstallation(const std::string& directory) {
    for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
        if (!files::removeAll(directory)) break;
        std::this_thread::sleep_for(kCleanupPause);
    }
    const auto self = env::selfExecutable();
    if (!self) return;
    (void)files::removeFile(*self);
    (void)::rmdir(paths::dirName(*self).c_str());  // only when nothing else is in it
}

}  // namespace corvane::installer
