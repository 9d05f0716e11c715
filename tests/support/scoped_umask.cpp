/*
 * Keeps the previous mask that umask() returns and sets again on destruction.
 */
#include "scoped_umask.h"

#include <sys/stat.h>

namespace corvane::testing {

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(saved_); }

}  // namespace corvane::testing
