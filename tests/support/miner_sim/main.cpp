// corvane-minersim: simulated miners on loopback addresses for the agent's
// tests and benchmarks.
//
//   corvane-minersim --config FILE [--allow-any-address]
//
// Prints "ready" once every miner listens; ends on SIGTERM, SIGINT or the
// control command "quit".
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server.h"
#include "setup.h"
#include "sim_config.h"

namespace {

int usage() {
    std::fputs("usage: corvane-minersim --config FILE [--allow-any-address]\n", stderr);
    return 2;
}

int failure(const corvane::Error& error) {
    std::fprintf(stderr, "corvane-minersim: %s\n", error.text().c_str());
    return 1;
}

// Each miner holds a listener and its clients' connections.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::minersim;
    std::string configPath;
    bool allowAnyAddress = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
        } else if (std::strcmp(argv[i], "--allow-any-address") == 0) {
            allowAnyAddress = true;
        } else {
            return usage();
        }
    }
    if (configPath.empty()) return usage();

    raiseDescriptorLimit();
    auto config = loadConfig(configPath);
    if (!config) return failure(config.error());
    auto miners = buildMiners(*config, allowAnyAddress);
    if (!miners) return failure(miners.error());

    Server server(std::move(*miners), config->control);
    if (corvane::Error error = server.open()) return failure(error);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    if (corvane::Error error = server.run()) return failure(error);
    return 0;
}
