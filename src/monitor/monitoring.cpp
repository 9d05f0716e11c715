/*
 * Runs each device's poll results and the passing of time through its alert tracker, and carries
 * what changes to the history, the fleet's alert list and the desktop. onPoll() records a sample
 * and then lets the tracker judge the result; tick() lets it judge the time gone by, forgets
 * devices that left the fleet and refreshes the tray. Both pass their changes to applyLocked(),
 * and the methods ending in Locked need mutex_ held by the caller. The history and the desktop may
 * both be null, so their uses are guarded. restore() has to come before attachDesktop(), which
 * replays the alert starts that restore() collected.
 */
#include "monitor/monitoring.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "monitor/desktop/notification.h"
#include "monitor/desktop/notification_policy.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/rules/display_texts.h"

namespace corvane::monitor {
namespace {

using fleet::WallClock;

// Drops the fraction of a second, so 12.9 s becomes 12. A time that came from fromUnix() converts
// back to the same number.
std::int64_t unixSeconds(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A poll without a snapshot still gives a sample, left as constructed, and onPoll() records it
// like the others, so failed polls reach the history too.
history::Sample sampleOf(const poll::PollResult& result) {
    history::Sample sample;
    if (!result.snapshot) return sample;
    const miners::Snapshot& s = *result.snapshot;
    sample.online = true;
    sample.hashrate = s.hashrate;
    sample.temperatureChip = s.temperatureChip;
    sample.temperatureBoard = s.temperatureBoard;
    // Without fans the mean stays unset; dividing by a size of zero would store NaN. The 0.0 start
    // value makes the sum a double: 3000 and 3300 RPM give 3150.
    if (!s.fans.empty()) {
        sample.fanRpmMean = std::accumulate(s.fans.begin(), s.fans.end(), 0.0) / static_cast<double>(s.fans.size());
    }
    sample.acceptedTotal = s.accepted;
    sample.rejectedTotal = s.rejected;
    sample.powerWatts = s.powerWatts;
    return sample;
}

fleet::WallClock::time_point fromUnix(std::int64_t seconds) {
    return fleet::WallClock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

// The plural follows the number of devices, not of those online: 1 of 9 reads "1 de 9 mineradoras
// online", 1 of 1 "1 de 1 mineradora online". A zero hashrate is left out rather than shown.
std::string totalsText(std::size_t online, std::size_t devices, double hashrate, std::size_t unreadable) {
    std::string text = std::to_string(online) + " de " + std::to_string(devices) +
                       (devices == 1 ? " mineradora online" : " mineradoras online");
    if (unreadable > 0) text += " · " + std::to_string(unreadable) + " sem leitura";
    if (hashrate > 0) text += " · " + rules::hashrateText(hashrate);
    return text;
}

Monitoring::Monitoring(fleet::Fleet& fleet, std::unique_ptr<history::Store> history, rules::Settings settings,
                       std::chrono::milliseconds flushPeriod)
    : fleet_(fleet), history_(std::move(history)), flushPeriod_(flushPeriod), settings_(settings) {}

// The history and the fleet are read before mutex_ is taken; only the filling of watched_ and
// recentStarts_ happens under it. Either query may fail on its own, and the other's result is
// still used.
void Monitoring::restore(WallClock::time_point now) {
    if (!history_) return;
    const auto open = history_->openAlerts();
    const std::int64_t nowSeconds = unixSeconds(now);
    const auto log = history_->alertLog(5000, nowSeconds);
    std::map<std::string, std::string> names;
    for (const fleet::Fleet::Brief& device : fleet_.briefs(now)) names.emplace(device.id, device.name);
    std::lock_guard lock(mutex_);
    if (open) {
        for (const history::AlertEntry& entry : *open) {
            const auto kind = rules::parseAlertKind(entry.kind);
            if (!kind) continue;
            const auto name = names.find(entry.device);
            // A device the fleet no longer lists gets an empty name here. Its listedAt stays 0
            // while the first tick counts 1, which is how that tick finds it and ends its alerts.
            Watched& watched = watchedLocked(entry.device, name != names.end() ? name->second : "", now);
            // The tracker keeps the start time from the log, so when the alert ends later,
            // recordAlertEnd() is given the same second the start was logged with.
            watched.tracker.restore(*kind, fromUnix(entry.since));
        }
        // A device no longer listed has its alerts ended at the first tick.
        for (const auto& [id, watched] : watched_) publishLocked(id, watched);
    }
    if (log) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
                               desktop::NotificationPolicyOptions{}.perDeviceInterval).count();
        for (const history::AlertEntry& entry : *log) {
            const auto kind = rules::parseAlertKind(entry.kind);
            // A start exactly at the limit still counts: were the limit 900 s and now 10000, a
            // start at 9100 is kept and one at 9099 dropped.
            if (!kind || entry.since < nowSeconds - limit) continue;
            recentStarts_.push_back(desktop::AlertStart{entry.device, "", *kind, fromUnix(entry.since), std::nullopt});
        }
    }
}

void Monitoring::attachDesktop(desktop::Desktop* desktop) {
    std::lock_guard lock(mutex_);
    desktop_ = desktop;
    // An empty shownTray_ differs from every view, so the next tick sends the tray to the new
    // desktop even when the totals have not changed.
    shownTray_.reset();
    if (desktop_ != nullptr) {
        desktop_->setNotificationsEnabled(settings_.notifications);
        // These go through alertStartedEarlier(), not alertStarted(), as they belong to the last
        // run. The list is kept, so a desktop attached later gets them as well.
        for (const desktop::AlertStart& start : recentStarts_) desktop_->alertStartedEarlier(start);
    }
}

rules::Settings Monitoring::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Only the notification switch is pushed on at once. The trackers are handed settings_ on each
// call, so the rules see new values from the next poll or tick.
void Monitoring::setSettings(const rules::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    if (desktop_ != nullptr) desktop_->setNotificationsEnabled(settings.notifications);
}

std::optional<std::string> Monitoring::historyError() const {
    if (!history_) return std::string("histórico não está sendo gravado: a pasta de configuração não foi encontrada");
    if (Error status = history_->status()) return status.text();
    return std::nullopt;
}

// Finds the device or starts a tracker for it at `now`. The name is overwritten on each call, so a
// renamed device shows its new name in later notifications. The reference stays valid while other
// devices are added, as std::map does not move its elements, but not past the erase in tick().
Monitoring::Watched& Monitoring::watchedLocked(const std::string& id, const std::string& name, WallClock::time_point now) {
    auto it = watched_.find(id);
    if (it == watched_.end()) it = watched_.emplace(id, Watched{rules::AlertTracker(now), name}).first;
    it->second.name = name;
    return it->second;
}

std::vector<std::pair<WallClock::time_point, double>> Monitoring::pastHashrate(const std::string& id, bool stated,
                                                                               WallClock::time_point at) {
    std::vector<std::pair<WallClock::time_point, double>> out;
    if (!history_) return out;
    const auto points = history_->deviceHistory(id, stated ? 1 : 24, unixSeconds(at));
    if (!points) return out;
    const auto minute = std::chrono::floor<std::chrono::minutes>(at);
    for (const history::DevicePoint& point : *points) {
        const WallClock::time_point t = fromUnix(point.t);
        // The minute of `at` is left out because the poll being handled falls in it and reaches
        // the tracker through observe(). For a poll at 12:34:56, points from 12:34:00 on are
        // skipped, as are offline points and those without a hashrate.
        if (point.online && point.hashrate && t < minute) out.emplace_back(t, *point.hashrate);
    }
    return out;
}

// Takes mutex_ twice: first to see whether the past hashrate is still to be read, then, with the
// history query done in between, to update the tracker.
void Monitoring::onPoll(const poll::PollResult& result, const fleet::DeviceState& state) {
    pollStats_.record(result);
    if (history_) history_->record(result.id, unixSeconds(result.at), sampleOf(result));
    // The device's first readings in this run: its hashrate of the minutes
    // before, so that a restart does not begin the hashrate rule afresh.
    // Read outside the lock, which the HTTP thread's requests also take.
    bool read = true;
    {
        std::lock_guard lock(mutex_);
        const auto it = watched_.find(result.id);
        read = it != watched_.end() && it->second.hashrateRead;
    }
    std::vector<std::pair<WallClock::time_point, double>> past;
    const bool stated = result.snapshot && result.snapshot->hashrateExpected.value_or(0) > 0;
    if (!read && result.snapshot) past = pastHashrate(result.id, stated, result.at);

    std::lock_guard lock(mutex_);
    Watched& watched = watchedLocked(result.id, state.config.name, result.at);
    // The flag is set even when `past` came back empty, so the history is asked once and not at
    // every poll. A result without a snapshot leaves it unset, and the reading back waits for the
    // first poll that has one.
    if (!watched.hashrateRead && result.snapshot) {
        watched.hashrateRead = true;
        // Polls expected per minute: every 10 s gives 6, and 0 s is taken as 1 s and gives 60.
        // Every 120 s would give 0.5, which is raised to 1 so that the cast cannot turn it into 0.
        const double perMinute = 60 / std::max(settings_.pollSeconds, 1.0);
        watched.tracker.restoreHashrate(past, stated, static_cast<std::uint16_t>(std::clamp(perMinute, 1.0, 3600.0)));
    }
    // Comes after restoreHashrate(), so that the rules judge this first reading with the earlier
    // minutes already in place.
    applyLocked(result.id, watched, watched.tracker.observe(result, settings_), result.at);
}

// Hands the fleet the device's whole list of active alerts, not the difference; an empty list is
// passed on too, which is how the last ended alert disappears.
void Monitoring::publishLocked(const std::string& id, const Watched& watched) {
    std::vector<fleet::Alert> alerts;
    for (const rules::ActiveAlert& active : watched.tracker.active()) {
        const std::string_view title = rules::alertKindInfo(active.kind).title;
        alerts.push_back(fleet::Alert{std::string(rules::alertKindName(active.kind)), std::string(title), active.since});
    }
    fleet_.setAlerts(id, std::move(alerts));
}

void Monitoring::applyLocked(const std::string& id, Watched& watched, const std::vector<rules::AlertChange>& changes,
                             WallClock::time_point now) {
    if (changes.empty()) return;
    for (const rules::AlertChange& change : changes) {
        const std::string_view kind = rules::alertKindName(change.kind);
        if (change.started) {
            if (history_) history_->recordAlertStart(id, kind, unixSeconds(change.since));
            if (desktop_ != nullptr) {
                // The log gets the time the alert began, change.since; the desktop gets `now`, the
                // moment the start became known.
                desktop_->alertStarted(desktop::AlertStart{id, watched.name, change.kind, now, change.reading});
            }
        } else if (history_) {
            // An end goes to the log only. It carries the start time too, which ties it to the
            // entry recordAlertStart() made.
            history_->recordAlertEnd(id, kind, unixSeconds(change.since), unixSeconds(change.at));
        }
    }
    publishLocked(id, watched);
}

void Monitoring::tick(WallClock::time_point now) {
    // Briefs, not whole states: this runs every second over every device.
    const std::vector<fleet::Fleet::Brief> devices = fleet_.briefs(now);
    std::size_t online = 0;
    std::size_t unreadable = 0;
    double hashrate = 0;
    bool attention = false;
    {
        std::lock_guard lock(mutex_);
        // Each tick has its own number. Devices listed now are stamped with it, and whatever in
        // watched_ still bears an older one after the loop has left the fleet.
        const std::uint64_t tick = ++ticks_;
        for (const fleet::Fleet::Brief& device : devices) {
            Watched& watched = watchedLocked(device.id, device.name, now);
            watched.listedAt = tick;
            applyLocked(device.id, watched, watched.tracker.tick(now, settings_), now);
            if (device.online) {
                ++online;
                // An offline device adds nothing, even if its brief still holds a hashrate.
                if (device.hashrate) hashrate += *device.hashrate;
            }
            if (device.condition == fleet::DeviceCondition::unreadable) ++unreadable;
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
                for (const rules::ActiveAlert& active : it->second.tracker.active()) {
                    history_->recordAlertEnd(it->first, rules::alertKindName(active.kind), unixSeconds(active.since),
                                             unixSeconds(now));
                }
            }
            // The alerts are read from the tracker before this, since erasing destroys it. A
            // device listed again later starts with a new tracker and reads its past hashrate
            // anew.
            it = watched_.erase(it);
        }
        if (desktop_ != nullptr) {
            desktop::TrayView view;
            view.tooltipText = totalsText(online, devices.size(), hashrate, unreadable);
            view.attention = attention;
            // The desktop is called only when the text or the attention mark differs from what it
            // was last given, not at every tick.
            if (view != shownTray_) {
                desktop_->setTray(view);
                shownTray_ = view;
            }
        }
    }
    if (history_ && now - lastFlush_ >= flushPeriod_) {
        // Set whether or not the flush succeeds, so a failing one is tried again after a full
        // flushPeriod_ and not a second later. The result is dropped here; historyError() asks the
        // store for its status.
        lastFlush_ = now;
        (void)history_->flush(unixSeconds(now));
    }
}

void Monitoring::flushHistory(WallClock::time_point now) {
    if (history_) (void)history_->flush(unixSeconds(now));
}

// Built from the fleet's states alone, without mutex_. The alerts are the names publishLocked()
// stored there, parsed back into kinds; a name that does not parse is left out.
std::vector<web::DeviceMetrics> Monitoring::metrics(WallClock::time_point now) const {
    std::vector<web::DeviceMetrics> out;
    for (const fleet::DeviceState& device : fleet_.devices(now)) {
        web::DeviceMetrics m;
        m.id = device.config.id();
        m.online = device.online;
        m.snapshot = device.snapshot;
        for (const fleet::Alert& alert : device.alerts) {
            if (const auto kind = rules::parseAlertKind(alert.kind)) m.alerts.push_back(*kind);
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace corvane::monitor
