/*
 * Mounts a tmpfs in the constructor and detaches it in the destructor. A refused mount does not
 * fail the test: the reason is kept in problem_.
 */
#include "tmpfs_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::testing {

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir) {
    if (::geteuid() != 0) {
        problem_ = "not root: mounting a tmpfs needs root";
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        problem_ = std::string("mount -t tmpfs -o ") + options + " failed: " + std::strerror(errno);
    } else {
        mounted_ = true;
    }
}

TmpfsMount::~TmpfsMount() {
    // MNT_DETACH lets the unmount go through even while something still has files open below the
    // folder.
    if (mounted_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "umount " << dir_ << ": " << std::strerror(errno);
    }
}

}  // namespace corvane::testing
