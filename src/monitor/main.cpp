// corvane-monitor [--tray] [--startup] [--no-browser]
// The Corvane agent: serves its dashboard on http://127.0.0.1:8844.
#include <csignal>
#include <span>

#include "monitor/agent.h"
#include "monitor/options.h"

int main(int argc, char** argv) {
    // The browser openers we start are never waited for; ignoring SIGCHLD
    // lets the kernel reap them instead of leaving zombies behind.
    std::signal(SIGCHLD, SIG_IGN);
    // A browser closing its connection mid-answer must not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    const auto options = corvane::monitor::parseOptions(
        std::span<const char* const>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
    return corvane::monitor::runAgent(options);
}
