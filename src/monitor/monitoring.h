// What the agent does with every poll beyond the fleet's own state: the
// history, the alert rules (with their log and notifications), the poll
// figures for /metrics, and the tray's totals. Poll results arrive on the
// poller's thread; tick() runs once a second on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/desktop/desktop.h"
#include "monitor/rules/alerts.h"
#include "monitor/fleet/fleet.h"
#include "monitor/rules/settings.h"
#include "monitor/history/store.h"
#include "monitor/web/metrics.h"
#include "monitor/web/poll_stats.h"

namespace corvane::monitor {

// "8 de 9 mineradoras online · 812 TH/s", with " · 1 sem leitura" while
// some answer unreadably: the tray's tooltip text.
std::string totalsText(std::size_t online, std::size_t devices, double hashrate, std::size_t unreadable = 0);

class Monitoring {
public:
    // `history` may be null (no usable configuration folder); it is written
    // every `flushPeriod` (at the first tick after that much time).
    Monitoring(fleet::Fleet& fleet, std::unique_ptr<history::Store> history, rules::Settings settings,
               std::chrono::milliseconds flushPeriod);

    // Goes on from where the agent's last run stopped: its alerts in
    // progress become the devices' current alerts (no new start, no new
    // notification), and the alerts started in the last quarter hour count
    // for the notification limit once a desktop is attached. Call once,
    // before the poller starts.
    void restore(fleet::WallClock::time_point now);

    // The desktop module, once started (or never); not owned.
    void attachDesktop(desktop::Desktop* desktop);

    // Every poll result, with the device's state right after it.
    void onPoll(const poll::PollResult& result, const fleet::DeviceState& state);

    // The offline rule between polls, the history's writes, forgetting
    // devices no longer listed, and the tray's totals.
    void tick(fleet::WallClock::time_point now);

    rules::Settings settings() const;
    void setSettings(const rules::Settings& settings);

    history::Store* history() const { return history_.get(); }
    // Why history is not being kept, or nothing.
    std::optional<std::string> historyError() const;
    const web::PollStats& pollStats() const { return pollStats_; }

    // Every device as /metrics shows it.
    std::vector<web::DeviceMetrics> metrics(fleet::WallClock::time_point now) const;

    // Writes what history still holds in memory (at the agent's end).
    void flushHistory(fleet::WallClock::time_point now);

private:
    struct Watched {
        rules::AlertTracker tracker;
        std::string name;
        std::uint64_t listedAt = 0;  // the last tick that found it listed
        bool hashrateRead = false;   // its hashrate history read back
    };
    // The device's minute hashrates of the last day (or quarter hour, where
    // the firmware states its expected rate), before `at`'s minute.
    std::vector<std::pair<fleet::WallClock::time_point, double>> pastHashrate(const std::string& id, bool stated,
                                                                               fleet::WallClock::time_point at);
    void publishLocked(const std::string& id, const Watched& watched);
    Watched& watchedLocked(const std::string& id, const std::string& name, fleet::WallClock::time_point now);
    void applyLocked(const std::string& id, Watched& watched, const std::vector<rules::AlertChange>& changes,
                     fleet::WallClock::time_point now);

    fleet::Fleet& fleet_;
    std::unique_ptr<history::Store> history_;
    web::PollStats pollStats_;
    const std::chrono::milliseconds flushPeriod_;

    mutable std::mutex mutex_;  // guards everything below
    rules::Settings settings_;
    std::map<std::string, Watched> watched_;
    desktop::Desktop* desktop_ = nullptr;
    std::optional<desktop::TrayView> shownTray_;
    std::vector<desktop::AlertStart> recentStarts_;  // of the last run, for the notification limit
    fleet::WallClock::time_point lastFlush_{};
    std::uint64_t ticks_ = 0;
};

}  // namespace corvane::monitor
