#include "installer/install_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "test_env.h"

namespace corvane::installer {
namespace {

using corvane::testing::TempDir;

// Holds the lock file at `path` through a descriptor of its own, as another
// installer would.
class OtherHolder {
public:
    explicit OtherHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~OtherHolder() { release(); }
    bool lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    bool chown(uid_t uid) { return fd_ >= 0 && ::fchown(fd_, uid, uid) == 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(InstallLock, TakesAFreeLockAndWaitsForAHeldOne) {
    TempDir dir;
    const std::string installDir = dir / "corvane-monitor";
    {
        const InstallLock lock = lockInstallation(installDir);
        EXPECT_TRUE(lock.held());
    }
    OtherHolder other(dir / ".corvane-monitor.lock");
    ASSERT_TRUE(other.lock());
    auto waiting = std::async(std::launch::async, [&] { return lockInstallation(installDir).held(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    other.release();
    EXPECT_TRUE(waiting.get());
}

// With HOME unset the lock sits in the shared temporary folder, where
// another user may have left a lock file and hold it.
TEST(InstallLock, ALockFileOfAnotherUserIsNotWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
    TempDir dir;
    OtherHolder other(dir / ".corvane-monitor.lock");
    ASSERT_TRUE(other.chown(65534));
    ASSERT_TRUE(other.lock());
    auto taking = std::async(std::launch::async, [&] { return lockInstallation(dir / "corvane-monitor").held(); });
    if (taking.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        other.release();  // lets the waiting call end before the test fails
        taking.wait();
        FAIL() << "waited for another user's lock";
    }
    EXPECT_FALSE(taking.get());
}

}  // namespace
}  // namespace corvane::installer
