// What the fleet's events leave in the history: each poll's readings as a
// sample, each alert's start and end, written out every flush period; and
// what a new run reads back from it (the alerts in progress, the recent
// starts, a device's past hashrate, read beside the polls).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/fleet/fleet.h"
#include "monitor/history/past_reader.h"
#include "monitor/history/store.h"

namespace corvane::monitor::history {

using WallClock = std::chrono::system_clock;

class Recorder {
public:
    // `store` may be null (no usable configuration folder); it is written
    // every `flushPeriod` (at the first tick after that much time).
    Recorder(std::unique_ptr<Store> store, std::chrono::milliseconds flushPeriod);

    // A fleet observer.
    void observe(const fleet::FleetEvent& event);
    // Writes what is held in memory once a flush period has passed.
    void tick(WallClock::time_point now);
    // Writes what is held in memory (at the agent's end).
    void flush(WallClock::time_point now);

    std::chrono::milliseconds flushPeriod() const { return flushPeriod_; }
    // The store to read from; null without one.
    Store* store() const { return store_.get(); }
    // Why history is not being kept, or nothing.
    std::optional<std::string> error() const;

    // The alerts in progress when the last run stopped.
    std::vector<fleet::OpenAlert> openAlerts() const;
    // The alerts started within `window` before `now`, latest first.
    std::vector<AlertEntry> startsWithin(std::chrono::seconds window, WallClock::time_point now) const;
    // One device's past as fleet::Fleet::PastHashrate asks for it, read
    // here and now; none without a store or when it cannot be read.
    std::vector<std::pair<WallClock::time_point, double>> pastHashrate(const std::string& id, bool stated,
                                                                       WallClock::time_point at) const;
    // Where askPastHashrate()'s answers go, on a reader thread of the
    // recorder's own; set once, before the first ask.
    void answerPastWith(PastReader::Answer answer);
    // fleet::Fleet::PastHashrate: never waits for the read.
    void askPastHashrate(const std::string& id, bool stated, WallClock::time_point at);
    // Asked for and not answered yet.
    std::size_t pastWaiting() const;

private:
    std::unique_ptr<Store> store_;
    const std::chrono::milliseconds flushPeriod_;
    WallClock::time_point lastFlush_{};  // the main thread's alone
    std::unique_ptr<PastReader> past_;   // reads from store_, so ends first
};

}  // namespace corvane::monitor::history
