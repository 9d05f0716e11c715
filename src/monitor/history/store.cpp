/*
 * Readings and alert events collect in memory under recordMutex_, and flush() alone carries them
 * into the SQLite file through writer_, while queries go through the separate reader_ under
 * readMutex_. flush() and open() hold writeMutex_ throughout and take the other mutexes inside it
 * for short steps, so recording does not wait for a disk write. A failure lands in status_, drops
 * writer_ and sets nextAttempt_; a later flush() finds writer_ null and opens the file again. The
 * two alert queries lay the queued events over the stored rows, so they also show what has not
 * been written yet.
 */
#include "monitor/history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "common/files.h"
#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/state_file.h"
#include "monitor/history/schema.h"

namespace corvane::monitor::history {
namespace {

// Alert events waiting for a flush; beyond this the oldest go.
constexpr std::size_t kMaxQueuedAlerts = 10000;

// Applies alert events not yet written on top of what the file holds.
void mergeQueued(std::vector<AlertEntry>& entries, const std::vector<AlertEvent>& queued) {
    // Device, kind and start time together identify one alert. A start at 100 and an end carrying
    // since 100 and ended 160 thus become one entry, while a start at 200 of the same kind is
    // another.
    for (const AlertEvent& ev : queued) {
        auto same = std::find_if(entries.begin(), entries.end(), [&](const AlertEntry& e) {
            return e.device == ev.device && e.kind == ev.kind && e.since == ev.since;
        });
        // An end whose start is in neither the file's rows nor the queue still gives a complete
        // entry, because each event carries its start time.
        if (same == entries.end()) {
            entries.push_back(AlertEntry{.device = ev.device, .kind = ev.kind, .since = ev.since, .ended = ev.ended});
        } else if (ev.ended) {
            // Only an end changes an entry already there: a queued start that the file already
            // holds as ended must not open it again.
            same->ended = ev.ended;
        }
    }
}

// Creates the database file 0600 before SQLite opens it, or narrows one
// found open to others. SQLite creates "-wal" and "-shm" with the mode of
// the database file, whatever the umask, so this covers all three. Changing
// the umask around the open instead would change it for every thread of the
// agent (the server's and the poller's create files too). A link there is
// refused (O_NOFOLLOW) and left alone.
Error preparePrivateFile(const std::string& path) {
    // The mode 0600 counts only when this call creates the file; an existing one keeps its mode
    // until the fchmod below. O_NONBLOCK keeps the open from hanging on something other than a
    // regular file, which the S_ISREG test then turns down.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        // Kept at once, since building the message strings may change errno.
        const int err = errno;
        if (err == ELOOP) {
            return Error::wrap("history.sqlite3 é um link simbólico; o Corvane não o segue e o deixou como está",
                               Error::fromErrno(ELOOP, "open " + path));
        }
        return Error::wrap("não foi possível abrir history.sqlite3: %w", Error::fromErrno(err, "open " + path));
    }
    struct stat st {};
    Error result;
    if (::fstat(fd, &st) != 0) {
        result = Error::fromErrno(errno, "fstat " + path);
    } else if (!S_ISREG(st.st_mode)) {
        // Works on the descriptor, so the file narrowed is the one just examined. Masking with
        // 0700 keeps the owner's bits and drops the rest: 0644 becomes 0600, and a file already at
        // 0600 is not touched.
        result = Error::message("history.sqlite3 não é um arquivo comum");
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        result = Error::wrap("não foi possível restringir history.sqlite3 ao usuário: %w",
                             Error::fromErrno(errno, "fchmod " + path));
    }
    ::close(fd);
    return result;
}

}  // namespace

Expected<std::string> historyPath() {
    const auto statePath = state::statePath();
    if (!statePath) return fail(statePath.error());
    return paths::join({paths::dirName(*statePath), "history.sqlite3"});
}

Store::Store(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(options), aggregator_(options.graceSeconds) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(std::string path, StoreOptions options) {
    std::unique_ptr<Store> store(new Store(std::move(path), options));
    // openFile() expects writeMutex_ to be held. Its result can be dropped here because it has
    // already put the failure into status_.
    std::lock_guard lock(store->writeMutex_);
    (void)store->openFile();
    return store;
}

// Opens both connections into locals and hands them over only when both succeeded. writer_
// therefore stays null after any failure, which is how flush() knows that it has to open the file
// again. The caller holds writeMutex_.
Error Store::openFile() {
    writer_.reset();
    const std::string folder = paths::dirName(path_);
    if (!files::isDirectory(folder)) {
        if (Error e = files::makePrivateDir(folder)) {
            Error reason = Error::wrap("não foi possível criar a pasta " + folder, e);
            setStatus(reason);
            return reason;
        }
    }
    if (Error e = preparePrivateFile(path_)) {
        setStatus(e);
        // Waits for a running query to finish, then makes the next ones report the failure through
        // unusable().
        std::lock_guard lock(readMutex_);
        reader_.reset();
        return e;
    }
    const int busyMs = static_cast<int>(options_.busyTimeout.count());
    auto writer = Writer::open(path_, busyMs, options_.writerCacheKiB);
    if (!writer) {
        setStatus(writer.error());
        std::lock_guard lock(readMutex_);
        reader_.reset();
        return writer.error();
    }
    auto reader = Reader::open(path_, busyMs, options_.readerCacheKiB);
    if (!reader) {
        setStatus(reader.error());
        std::lock_guard lock(readMutex_);
        reader_.reset();
        return reader.error();
    }
    writer_ = std::move(*writer);
    {
        // The previous reader is destroyed by this assignment, so it has to happen while no query
        // can be using it.
        std::lock_guard lock(readMutex_);
        reader_ = std::move(*reader);
    }
    setStatus({});
    return {};
}

// The reason stays reachable as the cause of the wrapped error, which unusable() relies on. An
// empty Error clears the status.
void Store::setStatus(const Error& failure) {
    std::lock_guard lock(statusMutex_);
    status_ = failure ? Error::wrap("histórico não está sendo gravado: %w", failure) : Error();
}

Error Store::status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

// Takes the cause out of the status so that a query answers "histórico indisponível: X" and not
// both prefixes in a row. Callers hold readMutex_, so status() takes statusMutex_ inside it.
Error Store::unusable() const {
    const Error s = status();
    if (s && s.cause() != nullptr) return Error::wrap("histórico indisponível: %w", *s.cause());
    return Error::message("histórico indisponível");
}

void Store::record(std::string_view deviceId, std::int64_t unixSeconds, const Sample& sample) {
    std::lock_guard lock(recordMutex_);
    aggregator_.add(deviceId, unixSeconds, sample);
}

void Store::recordAlertStart(std::string_view deviceId, std::string_view kind, std::int64_t since) {
    std::lock_guard lock(recordMutex_);
    // At 10000 waiting events the oldest makes room, so memory stays bounded while the file cannot
    // be written.
    if (alertQueue_.size() >= kMaxQueuedAlerts) alertQueue_.erase(alertQueue_.begin());
    alertQueue_.push_back(
        AlertEvent{.device = std::string(deviceId), .kind = std::string(kind), .since = since, .ended = std::nullopt});
}

void Store::recordAlertEnd(std::string_view deviceId, std::string_view kind, std::int64_t since,
                           std::int64_t ended) {
    std::lock_guard lock(recordMutex_);
    if (alertQueue_.size() >= kMaxQueuedAlerts) alertQueue_.erase(alertQueue_.begin());
    // The end is queued as an event of its own; `since` must equal the value given to
    // recordAlertStart() for the two to be joined.
    alertQueue_.push_back(
        AlertEvent{.device = std::string(deviceId), .kind = std::string(kind), .since = since, .ended = ended});
}

// Writes oldest first and removes a minute only once it is written, so the one that fails stays at
// the front for the next attempt. Needs writer_ to be set and writeMutex_ to be held.
Error Store::writePending() {
    while (!pending_.empty()) {
        if (Error e = writer_->writeMinute(pending_.front())) return e;
        pending_.pop_front();
    }
    return {};
}

Error Store::flush(std::int64_t now) {
    std::lock_guard lock(writeMutex_);
    std::vector<AlertEvent> alerts;
    {
        std::lock_guard recordLock(recordMutex_);
        // Done before the retry check, so minutes go on moving from the aggregator to pending_
        // during an outage, and the limit below then drops the oldest of them.
        for (Minute& m : aggregator_.takeCompleted(now)) pending_.push_back(std::move(m));
        // Copied, not moved: the events stay in the queue until they are written, so a failure
        // loses none and the alert queries still see them.
        alerts = alertQueue_;
    }
    while (pending_.size() > options_.maxPendingMinutes) pending_.pop_front();

    if (Error s = status()) {
        // A failure of open() had no clock to count the interval from.
        if (!nextAttempt_) nextAttempt_ = now + options_.retrySeconds;
        // With the default 60 seconds, a first flush at 1000 after a failed open() sets the next
        // attempt to 1060; flushes up to 1059 return the known failure, and the one at 1060 goes
        // on.
        if (now < *nextAttempt_) return s;
    }
    Error e = writer_ ? Error() : openFile();
    // Each step runs only when the one before succeeded. Minutes written here are already out of
    // pending_, so a failure in writeAlerts() does not write them twice.
    if (!e) e = writePending();
    if (!e) e = writer_->writeAlerts(alerts);
    if (e) {
        setStatus(e);
        nextAttempt_ = now + options_.retrySeconds;
        // Opened afresh on the next attempt, which also notices a file
        // replaced meanwhile.
        writer_.reset();
        // After other failures, such as a full disk, the reader stays and history can still be
        // read until the next attempt; a damaged file is given up for reading at once.
        if (sql::isCorruption(e)) {
            std::lock_guard readLock(readMutex_);
            reader_.reset();
        }
        // Gives the prefixed message, the same one that flushes within the retry interval return.
        return status();
    }
    {
        std::lock_guard recordLock(recordMutex_);
        // Only these were written; more may have come in meanwhile.
        const auto written = std::min(alerts.size(), alertQueue_.size());
        alertQueue_.erase(alertQueue_.begin(), alertQueue_.begin() + static_cast<std::ptrdiff_t>(written));
    }
    nextAttempt_.reset();
    setStatus({});
    return {};
}

Expected<std::vector<DevicePoint>> Store::deviceHistory(std::string_view deviceId, std::int64_t hours,
                                                        std::int64_t now) {
    // Held for the whole query, because the HTTP thread and others share the one reader and
    // flush() may replace it. This and the other point queries see written rows only; minutes in
    // pending_ appear after their flush.
    std::lock_guard lock(readMutex_);
    if (!reader_) return fail(unusable());
    auto points = reader_->device(deviceId, windowFor(hours, now));
    if (!points) return fail(Error::wrap("histórico indisponível: %w", points.error()));
    return points;
}

Expected<std::vector<HashratePoint>> Store::deviceHashrates(std::string_view deviceId, std::int64_t from,
                                                            std::int64_t now) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return fail(unusable());
    auto points = reader_->hashrates(deviceId, windowSince(from, now));
    if (!points) return fail(Error::wrap("histórico indisponível: %w", points.error()));
    return points;
}

Expected<std::vector<FarmPoint>> Store::farmHistory(std::int64_t hours, std::int64_t now) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return fail(unusable());
    auto points = reader_->farm(windowFor(hours, now));
    if (!points) return fail(Error::wrap("histórico indisponível: %w", points.error()));
    return points;
}

Expected<Energy> Store::farmEnergy(std::int64_t from, std::int64_t now) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return fail(unusable());
    auto energy = reader_->energy(from, now);
    if (!energy) return fail(Error::wrap("histórico indisponível: %w", energy.error()));
    return energy;
}

Expected<std::vector<AlertEntry>> Store::alertLog(std::size_t limit, std::int64_t now) {
    const std::int64_t since = now - kQuarterRetention;
    std::vector<AlertEvent> queued;
    {
        // The queue is copied before the file is read. The other way round, a flush between the
        // two steps could write an event and clear it from the queue, and it would be missing from
        // both; in this order it may at worst come twice, which mergeQueued() folds into one.
        std::lock_guard lock(recordMutex_);
        queued = alertQueue_;
    }
    std::vector<AlertEntry> entries;
    {
        // Without a file the log still shows what happened since.
        std::lock_guard lock(readMutex_);
        if (reader_) {
            auto stored = reader_->alerts(limit, since);
            if (!stored) return fail(Error::wrap("histórico indisponível: %w", stored.error()));
            entries = std::move(*stored);
        }
    }
    mergeQueued(entries, queued);
    // An ended alert counts by its end: one that began 100 days ago and ended 10 days ago passes.
    // One still going on counts by its start.
    std::erase_if(entries, [&](const AlertEntry& e) { return e.ended.value_or(e.since) < since; });
    // The swapped `since` puts the newest first, while device and kind stay ascending so that
    // equal starts have a fixed order.
    std::sort(entries.begin(), entries.end(), [](const AlertEntry& a, const AlertEntry& b) {
        return std::tie(b.since, a.device, a.kind) < std::tie(a.since, b.device, b.kind);
    });
    // Cut again after sorting, since queued events may have pushed the list past the limit.
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

Expected<std::vector<AlertEntry>> Store::openAlerts() {
    std::vector<AlertEvent> queued;
    {
        std::lock_guard lock(recordMutex_);
        queued = alertQueue_;
    }
    std::vector<AlertEntry> entries;
    {
        std::lock_guard lock(readMutex_);
        if (!reader_) return fail(unusable());
        auto stored = reader_->openAlerts();
        if (!stored) return fail(Error::wrap("histórico indisponível: %w", stored.error()));
        entries = std::move(*stored);
    }
    mergeQueued(entries, queued);
    // Has to follow the merge: a row still open in the file may have its end waiting in the queue,
    // and only then shows as ended.
    std::erase_if(entries, [](const AlertEntry& e) { return e.ended.has_value(); });
    std::sort(entries.begin(), entries.end(), [](const AlertEntry& a, const AlertEntry& b) {
        return std::tie(a.since, a.device, a.kind) < std::tie(b.since, b.device, b.kind);
    });
    // As the file's index keeps it: the first start of one going on stands.
    std::vector<AlertEntry> out;
    // The ascending order makes the first entry met for a device and kind the oldest: of starts at
    // 100 and 200, the one at 100 stays.
    for (AlertEntry& entry : entries) {
        const bool seen = std::ranges::any_of(
            out, [&](const AlertEntry& o) { return o.device == entry.device && o.kind == entry.kind; });
        if (!seen) out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace corvane::monitor::history
