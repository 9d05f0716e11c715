// The process's limit of open descriptors, which a scan's many parallel
// connects run into long before anything else does.
#pragma once

#include <cstddef>

namespace corvane::monitor::poll {

// Raises the soft limit of open descriptors to the hard limit, once per
// process (later calls change nothing), and returns the soft limit then in
// force. When the limit cannot be read it returns 1024, the usual default.
std::size_t raiseDescriptorLimit();

}  // namespace corvane::monitor::poll
