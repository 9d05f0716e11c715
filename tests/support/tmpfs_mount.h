// A small tmpfs mounted over a test's folder, to run code on a disk that
// fills up (root only; a test without root skips).
#pragma once

#include <string>

namespace corvane::testing {

// A tmpfs on `dir` for as long as the object lives; `options` as for
// `mount -o` ("size=2m,mode=0755"). Unmounted, lazily, when it goes away.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty once mounted; otherwise why it is not (not root, mount failed),
    // for the test to skip with.
    const std::string& problem() const { return problem_; }

private:
    std::string dir_;
    std::string problem_;
    bool mounted_ = false;
};

}  // namespace corvane::testing
