/*
 * Turns fleet events and a regular tick into calls on the attached desktop module. observe passes
 * on the alert starts that the settings allow; tick adds up the devices and sets the tray when the
 * result differs from the view last set. Every use of the desktop pointer happens under one mutex,
 * so once attach(nullptr) has returned the old module is no longer called from here.
 */
#include "monitor/desktop/fleet_watch.h"

#include "monitor/rules/display_texts.h"

namespace corvane::monitor::desktop {

std::string totalsText(std::size_t online, std::size_t devices, double hashrate, std::size_t unreadable) {
    std::string text = std::to_string(online) + " de " + std::to_string(devices) +
                       (devices == 1 ? " mineradora online" : " mineradoras online");
    if (unreadable > 0) text += " · " + std::to_string(unreadable) + " sem leitura";
    // A total of 0 is left out, so nine devices that are all offline read "0 de 9 mineradoras
    // online".
    if (hashrate > 0) text += " · " + rules::hashrateText(hashrate);
    return text;
}

FleetWatch::FleetWatch(const fleet::Fleet& fleet) : fleet_(fleet) {}

void FleetWatch::attach(Desktop* desktop, const std::vector<AlertStart>& earlier) {
    std::lock_guard lock(mutex_);
    desktop_ = desktop;
    // Forgetting the last view makes the next tick set the tray of the new module even when the
    // totals have not changed.
    shown_.reset();
    if (desktop_ == nullptr) return;
    desktop_->setNotificationsEnabled(fleet_.settings().notifications);
    for (const AlertStart& start : earlier) desktop_->alertStartedEarlier(start);
}

void FleetWatch::setNotificationsEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (desktop_ != nullptr) desktop_->setNotificationsEnabled(enabled);
}

void FleetWatch::observe(const fleet::FleetEvent& event) {
    std::lock_guard lock(mutex_);
    if (desktop_ == nullptr || event.alerts.empty()) return;
    // Read once, so all changes of one event are judged by the same settings.
    const rules::Settings settings = fleet_.settings();
    for (const rules::AlertChange& change : event.alerts) {
        if (!change.started || !rules::notifiesDesktop(change.kind, settings)) continue;
        desktop_->alertStarted(AlertStart{event.id, event.name, change.kind, event.at, change.reading});
    }
}

void FleetWatch::tick(fleet::WallClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (desktop_ == nullptr) return;
    // Briefs, not whole states: this runs every second over every device.
    const std::vector<fleet::Fleet::Brief> devices = fleet_.briefs(now);
    std::size_t online = 0;
    std::size_t unreadable = 0;
    double hashrate = 0;
    bool attention = false;
    for (const fleet::Fleet::Brief& device : devices) {
        if (device.online) {
            ++online;
            // An online device without a reading counts as online but adds nothing to the total.
            if (device.hashrate) hashrate += *device.hashrate;
        }
        if (device.condition == fleet::DeviceCondition::unreadable) ++unreadable;
        attention = attention || device.alerts > 0;
    }
    TrayView view;
    view.tooltipText = totalsText(online, devices.size(), hashrate, unreadable);
    view.attention = attention;
    // An empty shown_ differs from any view, so the first tick after attach sets the tray.
    if (view != shown_) {
        desktop_->setTray(view);
        shown_ = view;
    }
}

}  // namespace corvane::monitor::desktop
