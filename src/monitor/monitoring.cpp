#include "monitor/monitoring.h"

#include <cmath>
#include <cstdio>
#include <numeric>

#include "monitor/desktop/notification.h"

namespace corvane::monitor {
namespace {

using fleet::WallClock;

std::int64_t unixSeconds(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

history::Sample sampleOf(const fleet::PollResult& result) {
    history::Sample sample;
    if (!result.snapshot) return sample;
    const miners::Snapshot& s = *result.snapshot;
    sample.online = true;
    sample.hashrate = s.hashrate;
    sample.temperatureChip = s.temperatureChip;
    sample.temperatureBoard = s.temperatureBoard;
    if (!s.fans.empty()) {
        sample.fanRpmMean = std::accumulate(s.fans.begin(), s.fans.end(), 0.0) / static_cast<double>(s.fans.size());
    }
    sample.acceptedTotal = s.accepted;
    sample.rejectedTotal = s.rejected;
    sample.powerWatts = s.powerWatts;
    return sample;
}

// "812 TH/s", "1,5 PH/s": three significant figures at most, Brazilian decimals.
std::string hashrateText(double hashesPerSecond) {
    static constexpr const char* kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s"};
    std::size_t unit = 0;
    double value = hashesPerSecond;
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, value >= 100 || value == std::floor(value) ? "%.0f %s" : "%.1f %s", value,
                  kUnits[unit]);
    std::string text(buffer);
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

}  // namespace

std::string totalsText(std::size_t online, std::size_t devices, double hashrate) {
    std::string text = std::to_string(online) + " de " + std::to_string(devices) +
                       (devices == 1 ? " mineradora online" : " mineradoras online");
    if (hashrate > 0) text += " · " + hashrateText(hashrate);
    return text;
}

std::string alertText(fleet::AlertKind kind) {
    switch (kind) {
        case fleet::AlertKind::offline: return "Offline";
        case fleet::AlertKind::overheat: return "Superaquecimento";
        case fleet::AlertKind::hashrateLow: return "Hashrate baixo";
        case fleet::AlertKind::poolDead: return "Pool fora do ar";
        case fleet::AlertKind::fanStopped: return "Ventoinha parada";
    }
    return "Alerta";
}

Monitoring::Monitoring(fleet::Fleet& fleet, std::unique_ptr<history::Store> history, fleet::Settings settings,
                       std::chrono::milliseconds flushPeriod)
    : fleet_(fleet), history_(std::move(history)), flushPeriod_(flushPeriod), settings_(settings) {}

void Monitoring::attachDesktop(desktop::Desktop* desktop) {
    std::lock_guard lock(mutex_);
    desktop_ = desktop;
    shownTray_.reset();
    if (desktop_ != nullptr) desktop_->setNotificationsEnabled(settings_.notifications);
}

fleet::Settings Monitoring::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Monitoring::setSettings(const fleet::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    if (desktop_ != nullptr) desktop_->setNotificationsEnabled(settings.notifications);
}

std::optional<std::string> Monitoring::historyError() const {
    if (!history_) return std::string("histórico não está sendo gravado: a pasta de configuração não foi encontrada");
    if (Error status = history_->status()) return status.text();
    return std::nullopt;
}

Monitoring::Watched& Monitoring::watchedLocked(const std::string& id, const std::string& name, WallClock::time_point now) {
    auto it = watched_.find(id);
    if (it == watched_.end()) it = watched_.emplace(id, Watched{fleet::AlertTracker(now), name}).first;
    it->second.name = name;
    return it->second;
}

void Monitoring::onPoll(const fleet::PollResult& result, const fleet::DeviceState& state) {
    pollStats_.record(result);
    if (history_) history_->record(result.id, unixSeconds(result.at), sampleOf(result));
    std::lock_guard lock(mutex_);
    Watched& watched = watchedLocked(result.id, state.config.name, result.at);
    applyLocked(result.id, watched, watched.tracker.observe(result, settings_), result.at);
}

void Monitoring::applyLocked(const std::string& id, Watched& watched, const std::vector<fleet::AlertChange>& changes,
                             WallClock::time_point now) {
    if (changes.empty()) return;
    for (const fleet::AlertChange& change : changes) {
        const std::string_view kind = fleet::alertKindName(change.kind);
        if (change.started) {
            if (history_) history_->recordAlertStart(id, kind, unixSeconds(change.since));
            const auto desktopKind = desktop::parseAlertKind(kind);
            if (desktop_ != nullptr && desktopKind) {
                desktop_->alertStarted(desktop::AlertStart{id, watched.name, *desktopKind, now, change.reading});
            }
        } else if (history_) {
            history_->recordAlertEnd(id, kind, unixSeconds(change.since), unixSeconds(change.at));
        }
    }
    std::vector<fleet::Alert> alerts;
    for (const fleet::ActiveAlert& active : watched.tracker.active()) {
        alerts.push_back(fleet::Alert{std::string(fleet::alertKindName(active.kind)), alertText(active.kind), active.since});
    }
    fleet_.setAlerts(id, std::move(alerts));
}

void Monitoring::tick(WallClock::time_point now) {
    // Briefs, not whole states: this runs every second over every device.
    const std::vector<fleet::Fleet::Brief> devices = fleet_.briefs(now);
    std::size_t online = 0;
    double hashrate = 0;
    bool attention = false;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t tick = ++ticks_;
        for (const fleet::Fleet::Brief& device : devices) {
            Watched& watched = watchedLocked(device.id, device.name, now);
            watched.listedAt = tick;
            applyLocked(device.id, watched, watched.tracker.tick(now, settings_), now);
            if (device.online) {
                ++online;
                if (device.hashrate) hashrate += *device.hashrate;
            }
            attention = attention || !watched.tracker.active().empty();
        }
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (it->second.listedAt == tick) {
                ++it;
                continue;
            }
            // Taken off the list: its alerts end now, or the log would show
            // them going on for ever.
            if (history_) {
                for (const fleet::ActiveAlert& active : it->second.tracker.active()) {
                    history_->recordAlertEnd(it->first, fleet::alertKindName(active.kind), unixSeconds(active.since),
                                             unixSeconds(now));
                }
            }
            it = watched_.erase(it);
        }
        if (desktop_ != nullptr) {
            desktop::TrayView view;
            view.tooltipText = totalsText(online, devices.size(), hashrate);
            view.attention = attention;
            if (view != shownTray_) {
                desktop_->setTray(view);
                shownTray_ = view;
            }
        }
    }
    if (history_ && now - lastFlush_ >= flushPeriod_) {
        lastFlush_ = now;
        (void)history_->flush(unixSeconds(now));
    }
}

void Monitoring::flushHistory(WallClock::time_point now) {
    if (history_) (void)history_->flush(unixSeconds(now));
}

std::vector<web::DeviceMetrics> Monitoring::metrics(WallClock::time_point now) const {
    std::vector<web::DeviceMetrics> out;
    for (const fleet::DeviceState& device : fleet_.devices(now)) {
        web::DeviceMetrics m;
        m.id = device.config.id();
        m.online = device.online;
        m.snapshot = device.snapshot;
        for (const fleet::Alert& alert : device.alerts) {
            for (std::size_t k = 0; k < fleet::kAlertKindCount; ++k) {
                const auto kind = static_cast<fleet::AlertKind>(k);
                if (fleet::alertKindName(kind) == alert.kind) m.alerts.push_back(kind);
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace corvane::monitor
