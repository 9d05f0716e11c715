// The process's working folder moved for a test, so that relative paths
// (PATH entries, a blank HOME) mean something, and moved back afterwards.
#pragma once

#include <string>

namespace corvane::testing {

class ScopedWorkingDir {
public:
    // Moves to `dir`; entered() tells whether it did.
    explicit ScopedWorkingDir(const std::string& dir);
    // Back to the folder it left, unless leave() went already.
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

    // True when the folder to return to is known and the move to `dir` worked.
    bool entered() const { return entered_; }
    // Back to the folder it left, now; false when that fails or it never entered.
    bool leave();

private:
    std::string saved_;  // empty when the working folder could not be read
    bool entered_ = false;
};

}  // namespace corvane::testing
