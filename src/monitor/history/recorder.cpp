/*
 * Turns fleet events into store writes and reads the history back for a new run. observe() hands
 * samples and alert changes to the store, and tick() or flush() makes it write out what it holds
 * in memory. Past hashrates take another path: askPastHashrate() queues a request, and the
 * reader's thread runs pastHashrate() and passes the result to the answer. Without a store, writes
 * do nothing and the lists read back are empty.
 */
#include "monitor/history/recorder.h"

#include <numeric>

#include "monitor/rules/alert_kinds.h"
#include "monitor/rules/hashrate_window.h"

namespace corvane::monitor::history {
namespace {

std::int64_t unixSeconds(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallClock::time_point fromUnix(std::int64_t seconds) { return WallClock::time_point(std::chrono::seconds(seconds)); }

// `power`: what the fleet says the device draws (its reading or nominal power).
Sample sampleOf(const miners::Snapshot* readings, const std::optional<double>& power) {
    Sample sample;
    // Null readings make an offline sample with every reading empty; `power` is left out too, even
    // if the fleet gave one.
    if (readings == nullptr) return sample;
    const miners::Snapshot& s = *readings;
    sample.online = true;
    sample.hashrate = s.hashrate;
    sample.temperatureChip = s.temperatureChip;
    sample.temperatureBoard = s.temperatureBoard;
    if (!s.fans.empty()) {
        // Starting from 0.0 keeps the sum in double: fans at 3000 and 3301 give 3150.5. A device
        // with no fans listed skips this, since 0 / 0 would store NaN instead of an empty reading.
        sample.fanRpmMean = std::accumulate(s.fans.begin(), s.fans.end(), 0.0) / static_cast<double>(s.fans.size());
    }
    sample.acceptedTotal = s.accepted;
    sample.rejectedTotal = s.rejected;
    sample.powerWatts = power;
    return sample;
}

}  // namespace

Recorder::Recorder(std::unique_ptr<Store> store, std::chrono::milliseconds flushPeriod)
    : store_(std::move(store)), flushPeriod_(flushPeriod) {}

void Recorder::observe(const fleet::FleetEvent& event) {
    if (!store_) return;
    // Only a poll leaves a sample, but the alert changes below are recorded for events without one
    // as well.
    if (event.polled) store_->record(event.id, unixSeconds(event.at), sampleOf(event.readings.get(), event.powerWatts));
    for (const rules::AlertChange& change : event.alerts) {
        const std::string_view kind = rules::alertKindName(change.kind);
        if (change.started) {
            store_->recordAlertStart(event.id, kind, unixSeconds(change.since));
        } else {
            // `since` goes along with the end time because the alerts table keys its rows by
            // device, kind and start.
            store_->recordAlertEnd(event.id, kind, unixSeconds(change.since), unixSeconds(change.at));
        }
    }
}

void Recorder::tick(WallClock::time_point now) {
    if (!store_ || now - lastFlush_ < flushPeriod_) return;
    // Set before the write and whatever its result, so a failed flush is tried again after a full
    // period, not at the next tick. It starts at the epoch, so the first tick normally flushes.
    lastFlush_ = now;
    (void)store_->flush(unixSeconds(now));
}

void Recorder::flush(WallClock::time_point now) {
    if (store_) (void)store_->flush(unixSeconds(now));
}

std::optional<std::string> Recorder::error() const {
    if (!store_) return std::string("histórico não está sendo gravado: a pasta de configuração não foi encontrada");
    if (Error status = store_->status()) return status.text();
    return std::nullopt;
}

std::vector<fleet::OpenAlert> Recorder::openAlerts() const {
    std::vector<fleet::OpenAlert> out;
    if (!store_) return out;
    const auto open = store_->openAlerts();
    if (!open) return out;
    for (const AlertEntry& entry : *open) {
        // A kind this version does not know (a newer version's row) stays as it is.
        if (const auto kind = rules::parseAlertKind(entry.kind)) out.push_back({entry.device, *kind, fromUnix(entry.since)});
    }
    return out;
}

std::vector<AlertEntry> Recorder::startsWithin(std::chrono::seconds window, WallClock::time_point now) const {
    std::vector<AlertEntry> out;
    if (!store_) return out;
    const std::int64_t nowSeconds = unixSeconds(now);
    const auto log = store_->alertLog(5000, nowSeconds);
    if (!log) return out;
    for (const AlertEntry& entry : *log) {
        // The window's far edge is included: with now at 10000 and a window of 3600, a start at
        // 6400 is kept and one at 6399 is not.
        if (entry.since >= nowSeconds - window.count()) out.push_back(entry);
    }
    return out;
}

std::vector<std::pair<WallClock::time_point, double>> Recorder::pastHashrate(const std::string& id, bool stated,
                                                                             WallClock::time_point at) const {
    std::vector<std::pair<WallClock::time_point, double>> out;
    if (!store_) return out;
    // The rule's recent mean looks 15 minutes back, the day's median a day.
    const auto minute = std::chrono::floor<std::chrono::minutes>(at);
    // `stated` picks the short span, counted from the start of the minute; otherwise it is the 24
    // hours before `at` itself.
    const auto from = stated ? minute - rules::HashrateWindow::kRecent : at - std::chrono::hours(24);
    const auto points = store_->deviceHashrates(id, unixSeconds(from), unixSeconds(at));
    if (!points) return out;
    out.reserve(points->size());
    for (const HashratePoint& point : *points) {
        const WallClock::time_point t = fromUnix(point.t);
        // Leaves out the minute under way: asked at 10:07:30, the last point that can be returned
        // is 10:06.
        if (t < minute) out.emplace_back(t, point.hashrate);
    }
    return out;
}

void Recorder::answerPastWith(PastReader::Answer answer) {
    // The lambda keeps `this`, so the recorder must stay at its address while past_ exists. It
    // makes pastHashrate() run on the reader's thread, beside whatever else uses the store.
    past_ = std::make_unique<PastReader>(
        [this](const std::string& id, bool stated, WallClock::time_point at) { return pastHashrate(id, stated, at); },
        std::move(answer));
}

void Recorder::askPastHashrate(const std::string& id, bool stated, WallClock::time_point at) {
    // Without a store or a reader the question is dropped, and no answer follows.
    if (store_ && past_) past_->ask(id, stated, at);
}

std::size_t Recorder::pastWaiting() const { return past_ ? past_->waiting() : 0; }

}  // namespace corvane::monitor::history
