// Writes hours of past readings into an agent's history file through the
// history store itself, so that a test can open the dashboard's charts at
// once instead of waiting for the agent's first minutes.
//
//   corvane-history-seed FILE HOURS DEVICE_ID...
//
// Every device gets two polls a minute, up to the minute before the current
// one, with readings that move slowly (hashrate around 100 TH/s, chips
// around 70 °C). Exits 0 when every minute was written, 1 with the store's
// error otherwise.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/history/store.h"

namespace {

using namespace corvane::monitor::history;

Sample reading(std::size_t device, std::int64_t t) {
    const double phase = static_cast<double>(t) / 1800.0 + static_cast<double>(device);
    Sample s;
    s.online = true;
    s.hashrate = 100e12 + 8e12 * std::sin(phase);
    s.temperatureChip = 70 + 4 * std::cos(phase);
    s.temperatureBoard = 60 + 3 * std::cos(phase);
    s.fanRpmMean = 5400;
    s.acceptedTotal = t / 10;
    s.rejectedTotal = t / 1000;
    s.powerWatts = 3200;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: corvane-history-seed FILE HOURS DEVICE_ID...\n", stderr);
        return 2;
    }
    const std::string file = argv[1];
    const long hours = std::strtol(argv[2], nullptr, 10);
    const std::vector<std::string> devices(argv + 3, argv + argc);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t last = floorTo(now, kMinute) - kMinute;

    auto store = Store::open(file);
    for (std::int64_t minute = last - hours * kHour + kMinute; minute <= last; minute += kMinute) {
        for (std::size_t d = 0; d < devices.size(); ++d) {
            store->record(devices[d], minute + 10, reading(d, minute + 10));
            store->record(devices[d], minute + 40, reading(d, minute + 40));
        }
        // One minute at a time: the store keeps only a few unwritten minutes.
        if (corvane::Error e = store->flush(minute + kMinute + 5)) {
            std::fprintf(stderr, "corvane-history-seed: %s\n", e.text().c_str());
            return 1;
        }
    }
    return 0;
}
