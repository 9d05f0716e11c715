/*
 * call_once guards the raise, so concurrent callers wait for it to finish before each reads the
 * limit afresh.
 */
#include "monitor/poll/descriptor_limit.h"

#include <sys/resource.h>

#include <mutex>

namespace corvane::monitor::poll {

std::size_t raiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still holds if refused
    });
    // Read again rather than kept from the raise, so that a refused setrlimit still yields the
    // limit in force.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(1) << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace corvane::monitor::poll
