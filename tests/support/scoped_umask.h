// The process's file-creation mask set for a test and restored afterwards,
// so that expected permissions do not depend on the caller's mask.
#pragma once

#include <sys/types.h>

namespace corvane::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

}  // namespace corvane::testing
