// stop_agent: times the installer's own terminateProcessByName("corvane-monitor")
// (linked from the installer's library) and prints milliseconds. The update
// benchmark runs it with an installed agent running, which it stops.
#include <chrono>
#include <cstdio>

#include "installer/process_termination.h"

int main() {
    const auto started = std::chrono::steady_clock::now();
    corvane::installer::terminateProcessByName("corvane-monitor");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    std::printf("%.2f\n", took.count());
    return 0;
}
