// history/: what is kept across runs. The SQLite store (here) with its
// schema, writer, reader and minute aggregation, and the recorder
// (recorder.h) that turns the fleet's events into its rows and reads back
// what a new run goes on from.
//
// The agent's history: readings of every device per minute and per quarter
// hour, the farm's totals, and the alert log, in an SQLite file (WAL mode,
// one writer) beside state.json.
//
// How the agent uses it:
//   auto store = Store::open(*historyPath());   // never fails; see status()
//   store->record(id, t, sample);               // after each poll, any thread, cheap
//   store->recordAlertStart(id, "offline", t);  // likewise, in memory
//   store->flush(now);                          // every few seconds, one thread
//   store->deviceHistory(id, hours, now);       // from the HTTP thread
//   store->deviceHashrates(id, from, now);      // a restart's past, from the recorder's reader
//
// Nothing here is written outside flush(). When the file cannot be used
// (corrupt, locked by another program, a full disk, not ours), the store
// keeps the last minutes in memory, status() says why in Portuguese, and
// flush() tries again once the retry interval has passed. The file is never
// deleted, replaced or repaired.
//
// Minute rows: hashrate, fan speed and power are means of the minute's polls,
// temperatures the hottest reading, shares what the miner's totals grew by,
// and online how the minute's last poll found the device. Quarter rows are
// made from the minute rows the same way (shares summed, online as in the
// last minute). The farm's minute row sums the devices' hashrates and counts
// the devices polled and online; its quarter row averages the hashrate and
// takes the counts of its last minute. The farm's minute row also sums the
// devices' power (the firmware's reading, else the nominal power the user
// set on the device), so that the day's energy is the sum of its minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "monitor/history/history_reader.h"
#include "monitor/history/history_writer.h"
#include "monitor/history/minute_aggregator.h"
#include "monitor/history/records.h"

namespace corvane::monitor::history {

struct StoreOptions {
    // How long a write or a query waits for a lock held by another program.
    std::chrono::milliseconds busyTimeout{1000};
    // After a failure, how long flush() leaves the file alone.
    std::int64_t retrySeconds = 60;
    // Minutes kept in memory while they cannot be written; older ones go.
    std::size_t maxPendingMinutes = 10;
    // How late after its minute a poll may still be recorded.
    std::int64_t graceSeconds = 2;
    int writerCacheKiB = 8192;
    int readerCacheKiB = 4096;
};

// <config>/Corvane/history.sqlite3, beside state.json (see state::statePath()).
Expected<std::string> historyPath();

class Store {
public:
    // Creates the parent folder when missing and opens or creates the file.
    // A file that cannot be used leaves the store without one: status() says
    // why, and flush() tries again after the retry interval.
    static std::unique_ptr<Store> open(std::string path, StoreOptions options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // Success, or "histórico não está sendo gravado: <reason>".
    Error status() const;

    void record(std::string_view deviceId, std::int64_t unixSeconds, const Sample& sample);
    void recordAlertStart(std::string_view deviceId, std::string_view kind, std::int64_t since);
    void recordAlertEnd(std::string_view deviceId, std::string_view kind, std::int64_t since, std::int64_t ended);

    // Writes every completed minute (one transaction each, with the roll-up
    // and the removal of expired rows) and the alerts recorded since the last
    // flush. Returns the failure that stopped it, which status() also gives;
    // within the retry interval after a failure it returns that failure
    // again without touching the file.
    Error flush(std::int64_t now);

    // Points of the last `hours` hours before `now`, in time order (see
    // windowFor). Fails with the reason when there is no usable file.
    Expected<std::vector<DevicePoint>> deviceHistory(std::string_view deviceId, std::int64_t hours,
                                                     std::int64_t now);
    // The online points with a hashrate from `from` (see windowSince) to
    // `now`, in time order, read with that column alone. Fails like
    // deviceHistory().
    Expected<std::vector<HashratePoint>> deviceHashrates(std::string_view deviceId, std::int64_t from,
                                                         std::int64_t now);
    Expected<std::vector<FarmPoint>> farmHistory(std::int64_t hours, std::int64_t now);
    // The farm's energy of the minutes written from `from` up to `now`
    // (minute rows are kept 48 hours). Fails like deviceHistory().
    Expected<Energy> farmEnergy(std::int64_t from, std::int64_t now);
    // Alerts of the last 90 days, newest start first, at most `limit`,
    // including those recorded but not yet written.
    Expected<std::vector<AlertEntry>> alertLog(std::size_t limit, std::int64_t now);
    // The alerts in progress (however old), including those recorded but
    // not yet written, oldest first: what an agent starting anew goes on
    // with. At most one per device and kind. Fails when there is no usable
    // file.
    Expected<std::vector<AlertEntry>> openAlerts();

private:
    Store(std::string path, StoreOptions options);
    Error openFile();
    Error writePending();
    void setStatus(const Error& failure);
    Error unusable() const;

    const std::string path_;
    const StoreOptions options_;

    // Filled by record*() on any thread.
    mutable std::mutex recordMutex_;
    MinuteAggregator aggregator_;
    std::vector<AlertEvent> alertQueue_;

    // flush() alone, one at a time.
    std::mutex writeMutex_;
    std::unique_ptr<Writer> writer_;
    std::deque<Minute> pending_;
    std::optional<std::int64_t> nextAttempt_;  // set after a failure

    std::mutex readMutex_;
    std::unique_ptr<Reader> reader_;

    mutable std::mutex statusMutex_;
    Error status_;
};

}  // namespace corvane::monitor::history
