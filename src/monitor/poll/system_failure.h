// A failed system call as the user reads it: a Portuguese reason where the
// code tells one (descriptors, memory, permission), never the system's own
// English text. The code stays in the error, so callers still tell failures
// apart by Error::is().
#pragma once

#include <string_view>
#include <system_error>

#include "common/error.h"

namespace corvane::monitor::poll {

// The reason alone as its text; `call` (e.g. "epoll_create1") and the
// system's text are kept in the cause, for whoever reads the chain.
Error systemFailure(std::error_code code, std::string_view call);
Error systemFailure(int errnum, std::string_view call);

}  // namespace corvane::monitor::poll
