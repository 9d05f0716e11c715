// One install or uninstall at a time per installation folder. Two installers
// started together (a double click) would otherwise share the ".new" files
// of writeAtomic and could rename a half-written file over the executable.
#pragma once

#include <string>

namespace corvane::installer {

// Holds an advisory lock on ".corvane-monitor.lock" beside the installation
// folder. The kernel releases it when the process ends, however it ends.
class InstallLock {
public:
    InstallLock() = default;
    explicit InstallLock(int fd) : fd_(fd) {}
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the lock for `installDir`, waiting for another holder to finish and
// telling the user on standard error that it waits. The lock file's folder
// must exist; when the file cannot be opened or locked, or belongs to
// another user, the run goes on without the lock rather than not at all.
InstallLock lockInstallation(const std::string& installDir);

inline constexpr const char* kWaitingMessage =
    "Outra instalação do Corvane Monitor está em andamento; aguardando ela terminar…\n";

}  // namespace corvane::installer
