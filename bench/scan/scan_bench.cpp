// Times one scan of a loopback range with the agent's scanner and prints
// "<wall ms> <CPU ms of all threads> <probed> <accepted> <found>".
//   scan_bench probe RANGE [PORT]   stage 1 alone: identification answers "no miner" at once
//   scan_bench full RANGE [PORT]    both stages, identification as the agent does it (the scanner's own)
//   scan_bench poller RANGE [PORT]  both stages, identification through the agent's poller, whose
//                                   time-outs are per exchange (how the agent identified before)
// Refuses any range outside 127.0.0.0/8: benchmarks talk only to loopback.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/poll/poller.h"
#include "monitor/poll/scanner.h"

namespace {

using namespace corvane::monitor::poll;
using Clock = std::chrono::steady_clock;

double cpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

int usage() {
    std::fprintf(stderr, "usage: scan_bench probe|full|poller RANGE [PORT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    const std::string_view mode = argv[1];
    if (mode != "probe" && mode != "full" && mode != "poller") return usage();
    const auto range = parseScanRange(argv[2]);
    if (!range) {
        std::fprintf(stderr, "scan_bench: %s\n", range.error().text().c_str());
        return 2;
    }
    if (range->first >> 24 != 127 || range->last >> 24 != 127) {
        std::fprintf(stderr, "scan_bench: only ranges inside 127.0.0.0/8 are scanned here\n");
        return 2;
    }
    const int port = argc == 4 ? std::atoi(argv[3]) : 4028;
    if (port < 1 || port > 65535) return usage();

    std::unique_ptr<Poller> poller;
    IdentifyFunction identify;  // empty for "full": the scanner's own
    if (mode == "poller") {
        auto started = Poller::start(PollerOptions{}, [](const PollResult&) {});
        if (!started) {
            std::fprintf(stderr, "scan_bench: %s\n", started.error().text().c_str());
            return 1;
        }
        poller = std::move(*started);
        identify = [&poller](std::string host, std::uint16_t p, std::function<void(const PollResult&)> done) {
            poller->identify(std::move(host), p, std::move(done));
        };
    } else if (mode == "probe") {
        identify = [](std::string host, std::uint16_t p, std::function<void(const PollResult&)> done) {
            PollResult result;
            result.id = host + ":" + std::to_string(p);
            done(result);
        };
    }

    ScannerOptions options;
    // The scanner's bound on an identification that does not answer, as it
    // was while the poller identified; the poller's own time-outs end it.
    if (mode == "poller") options.identifyTimeout = std::chrono::seconds(30);
    Scanner scanner(identify, nullptr, options);
    const auto start = Clock::now();
    const double cpuAtStart = cpuMilliseconds();
    if (const auto started = scanner.start(*range, static_cast<std::uint16_t>(port)); !started) {
        std::fprintf(stderr, "scan_bench: %s\n", started.error().text().c_str());
        return 1;
    }
    if (!scanner.waitUntilDone(std::chrono::minutes(5))) {
        std::fprintf(stderr, "scan_bench: the scan did not end within 5 minutes\n");
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = cpuMilliseconds() - cpuAtStart;
    const ScanState state = scanner.state();
    std::printf("%.3f %.3f %llu %llu %zu\n", ms, cpu, static_cast<unsigned long long>(state.probed),
                static_cast<unsigned long long>(state.accepted), state.found.size());
    return state.probed == state.total ? 0 : 1;
}
