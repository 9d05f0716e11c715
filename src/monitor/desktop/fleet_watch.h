// The fleet as the desktop shows it: each alert that starts becomes a
// notification (through the policy's limits), and the tray shows the
// farm's totals and whether any alert is in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/desktop/desktop.h"
#include "monitor/fleet/fleet.h"

namespace corvane::monitor::desktop {

// "8 de 9 mineradoras online · 812 TH/s", with " · 1 sem leitura" while
// some answer unreadably: the tray's tooltip text.
std::string totalsText(std::size_t online, std::size_t devices, double hashrate, std::size_t unreadable = 0);

class FleetWatch {
public:
    explicit FleetWatch(const fleet::Fleet& fleet);

    // The desktop module, once started (or never; null to let go); not
    // owned. `earlier`: the alerts started shortly before this run, which
    // count for the notification limit.
    void attach(Desktop* desktop, const std::vector<AlertStart>& earlier = {});
    void setNotificationsEnabled(bool enabled);

    // A fleet observer.
    void observe(const fleet::FleetEvent& event);
    // The tray's totals, at least once a second.
    void tick(fleet::WallClock::time_point now);

private:
    const fleet::Fleet& fleet_;
    std::mutex mutex_;  // guards everything below
    Desktop* desktop_ = nullptr;
    std::optional<TrayView> shown_;
};

}  // namespace corvane::monitor::desktop
