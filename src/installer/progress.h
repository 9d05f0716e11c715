#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace corvane::installer {

// Receives the install sequence's progress: a whole percent and a one-line
// detail text. Called synchronously on the task that runs the sequence.
using ProgressReporter = std::function<void(std::int64_t percent, std::string_view detail)>;

}  // namespace corvane::installer
