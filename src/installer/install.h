// The complete per-user install, reported at seven fixed points.
#pragma once

#include "common/error.h"
#include "installer/progress.h"

namespace corvane::installer {

// Stops at the first failure and returns it; nothing is rolled back.
Error install(const ProgressReporter& report);

// Smallest monitor executable the installer accepts (1 MiB).
inline constexpr std::size_t kMinimumPayloadSize = 1048576;

}  // namespace corvane::installer
