/*
 * Keeps phone messages as rows of an SQLite table and moves them through their states. open()
 * prepares the file and its tables; enqueue() then writes one 'waiting' row per channel, heads()
 * hands out the oldest unfinished row of each channel, and the mark methods record by id what
 * became of it. A message is stored as JSON text, written by messageText() and read by
 * messageFromText(). A second table links rows to alerts for deliveries(), so the methods that
 * delete rows finish with dropLinks(). recoverInterrupted() has to run before sending begins,
 * because it takes a row in 'sending' for an interrupted one.
 */
#include "monitor/notify/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "monitor/history/schema.h"

namespace corvane::monitor::notify {
namespace {

namespace bj = boost::json;
namespace sql = history::sql;

// Compares through rowStateName(), so both directions share one set of names. A state added to the
// enum must join this list too, or its rows give nullopt, which rowOf() and deliveries() turn into
// failed.
std::optional<RowState> parseRowState(std::string_view text) {
    for (RowState s : {RowState::waiting, RowState::sending, RowState::sent, RowState::failed}) {
        if (rowStateName(s) == text) return s;
    }
    return std::nullopt;
}

// No time becomes JSON null, which timeOf() reads back as nullopt because null is not an int64.
// Fractions of a second are dropped on the way.
bj::value timeValue(const std::optional<WallClock::time_point>& t) {
    if (!t) return nullptr;
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::optional<WallClock::time_point> timeOf(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return WallClock::time_point(std::chrono::seconds(v->get_int64()));
}

std::string stringOf(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The file is the user's alone, as the history store makes it; a link
// there is not followed.
Error createPrivate(const std::string& path) {
    // Without O_EXCL a file already there is accepted and its contents stay. The descriptor is
    // closed at once: the point is that a new file exists with mode 0600 before SQLite could
    // create it with its own default mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return Error::fromErrno(errno, "open " + path);
    ::close(fd);
    return {};
}

// rowOf() reads these columns by position, so their order and its indexes must change together.
// The trailing space separates the WHERE clause that heads() appends.
constexpr const char* kColumns =
    "SELECT id, channel, message, created, state, attempts, next_try, done, error FROM notify_outbox ";

QueuedRow rowOf(const sql::Statement& s) {
    QueuedRow row;
    row.id = s.int64(0);
    row.channel = s.text(1);
    // Text that cannot be parsed gives an empty Message instead of an error, so one bad row does
    // not make heads() fail for the other channels.
    row.message = messageFromText(s.text(2)).value_or(Message{});
    row.created = s.int64(3);
    row.state = parseRowState(s.text(4)).value_or(RowState::failed);
    row.attempts = static_cast<int>(s.int64(5));
    row.nextTry = s.int64(6);
    row.done = s.optionalInt64(7);
    row.error = s.isNull(8) ? std::string() : s.text(8);
    return row;
}

}  // namespace

// These words are stored in the table and repeated as literals in the SQL below. Renaming one here
// alone would leave the stored rows unmatched.
std::string_view rowStateName(RowState state) {
    switch (state) {
        case RowState::waiting: return "waiting";
        case RowState::sending: return "sending";
        case RowState::sent: return "sent";
        case RowState::failed: return "failed";
    }
    return "failed";
}

// The keys must match those in messageFromText(): a member written here but not read there is lost
// between enqueue() and heads().
std::string messageText(const Message& m) {
    const bj::object o{{"event", m.event},       {"kind", m.kind},   {"title", m.title},
                       {"text", m.text},         {"device", m.device}, {"name", m.name},
                       {"group", m.group},       {"started", timeValue(m.started)},
                       {"ended", timeValue(m.ended)}, {"priority", m.priority}};
    return bj::serialize(o);
}

std::optional<Message> messageFromText(std::string_view text) {
    boost::system::error_code ec;
    // The overload with ec reports bad text there instead of throwing. Once the text is known to
    // be an object nothing more fails: a missing or mistyped member leaves an empty string, no
    // time or the default priority.
    const bj::value v = bj::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    Message m;
    m.event = stringOf(o, "event");
    m.kind = stringOf(o, "kind");
    m.title = stringOf(o, "title");
    m.text = stringOf(o, "text");
    m.device = stringOf(o, "device");
    m.name = stringOf(o, "name");
    m.group = stringOf(o, "group");
    m.started = timeOf(o, "started");
    m.ended = timeOf(o, "ended");
    if (const bj::value* p = o.if_contains("priority"); p != nullptr && p->is_int64()) {
        m.priority = static_cast<int>(p->get_int64());
    }
    return m;
}

Expected<std::unique_ptr<Outbox>> Outbox::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
    if (Error e = createPrivate(path)) return fail(e);
    auto db = sql::Connection::open(path, false, static_cast<int>(busyTimeout.count()));
    if (!db) return fail(db.error());
    if (Error e = history::prepareSchema(*db)) return fail(e);
    return std::unique_ptr<Outbox>(new Outbox(std::move(*db)));
}

Error Outbox::recoverInterrupted() {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();
    // This update has to come first. With the order reversed, the other one would move the twice
    // interrupted rows back to 'waiting' and this one would find none. A row with interrupted = 0
    // goes back to waiting with 1; if it is found in 'sending' again, the 1 ends it here. done
    // takes next_try, as no current time is passed in, and prune() needs a value there: a NULL
    // would not compare as older.
    if (Error e = db_.exec("UPDATE notify_outbox SET state = 'failed', done = next_try, "
                           "error = 'envio interrompido duas vezes; a mensagem pode ter sido entregue' "
                           "WHERE state = 'sending' AND interrupted >= 1")) {
        return e;
    }
    if (Error e = db_.exec("UPDATE notify_outbox SET state = 'waiting', interrupted = interrupted + 1 "
                           "WHERE state = 'sending'")) {
        return e;
    }
    return tx->commit();
}

Error Outbox::enqueue(const std::vector<std::string>& channels, const Message& message,
                      const std::vector<AlertRef>& alerts, std::int64_t now) {
    // One transaction spans all channels and links, so an error returned part way commits nothing
    // and the message is not left queued for some channels and missing for others.
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();
    // ?3 fills both created and next_try, which makes a new row due at once.
    auto row = db_.prepare(
        "INSERT INTO notify_outbox(channel, message, created, state, next_try, event, kind) "
        "VALUES(?1, ?2, ?3, 'waiting', ?3, ?4, ?5)");
    if (!row) return row.error();
    auto link = db_.prepare("INSERT OR IGNORE INTO notify_alerts(device, kind, since, message) "
                            "VALUES(?1, ?2, ?3, last_insert_rowid())");
    if (!link) return link.error();
    const std::string text = messageText(message);
    for (const std::string& channel : channels) {
        row->bind(1, channel);
        row->bind(2, text);
        row->bind(3, now);
        row->bind(4, message.event);
        row->bind(5, message.kind);
        if (Error e = row->run()) return e;
        for (const AlertRef& alert : alerts) {
            link->bind(1, alert.device);
            link->bind(2, alert.kind);
            link->bind(3, alert.since);
            if (Error e = link->run()) return e;
        }
    }
    return tx->commit();
}

// With rows 3 and 5 waiting on one channel and row 4 sending on another, the result is 3 and 4.
// next_try is not looked at, so a head that waits for a later retry is returned too, and it keeps
// the younger rows of its channel back.
Expected<std::vector<QueuedRow>> Outbox::heads() {
    auto s = db_.prepare(std::string(kColumns) +
                         "WHERE id IN (SELECT min(id) FROM notify_outbox WHERE state IN ('waiting', 'sending') "
                         "GROUP BY channel) ORDER BY id");
    if (!s) return fail(s.error());
    std::vector<QueuedRow> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(rowOf(*s));
    }
    return out;
}

// The parameter numbers are fixed: ?1 is the id, ?2 a time, ?3 the error. A statement without ?2
// or ?3 must be given nullopt or nullptr for it, since SQLite rejects a binding for a parameter
// the text does not have.
Error Outbox::setState(std::int64_t id, const char* text, std::optional<std::int64_t> a, const std::string* error) {
    auto s = db_.prepare(text);
    if (!s) return s.error();
    s->bind(1, id);
    if (a) s->bind(2, *a);
    if (error != nullptr) s->bind(3, *error);
    return s->run();
}

// The attempt is counted before it is made, so one cut short by a crash counts as well.
Error Outbox::markSending(std::int64_t id) {
    return setState(id, "UPDATE notify_outbox SET state = 'sending', attempts = attempts + 1 WHERE id = ?1",
                    std::nullopt, nullptr);
}

// Clears the error that an earlier retry may have left.
Error Outbox::markSent(std::int64_t id, std::int64_t now) {
    return setState(id, "UPDATE notify_outbox SET state = 'sent', done = ?2, error = NULL WHERE id = ?1", now, nullptr);
}

// The row keeps its id, so it stays the head of its channel while it waits for nextTry.
Error Outbox::markRetry(std::int64_t id, std::int64_t nextTry, const std::string& error) {
    return setState(id, "UPDATE notify_outbox SET state = 'waiting', next_try = ?2, error = ?3 WHERE id = ?1", nextTry,
                    &error);
}

Error Outbox::markGivenUp(std::int64_t id, std::int64_t now, const std::string& error) {
    return setState(id, "UPDATE notify_outbox SET state = 'failed', done = ?2, error = ?3 WHERE id = ?1", now, &error);
}

// Takes a row in 'sending' too, since heads() would otherwise go on returning it.
Error Outbox::dropWaiting(const std::string& channel) {
    auto s = db_.prepare("DELETE FROM notify_outbox WHERE channel = ?1 AND state IN ('waiting', 'sending')");
    if (!s) return s.error();
    s->bind(1, channel);
    if (Error e = s->run()) return e;
    return dropLinks();
}

Error Outbox::dropLinks() {
    return db_.exec("DELETE FROM notify_alerts WHERE message NOT IN (SELECT id FROM notify_outbox)");
}

// The result is grouped by alert in the order given, and by row id within each. An alert listed
// twice gives its rows twice.
Expected<std::vector<Delivery>> Outbox::deliveries(const std::vector<AlertRef>& alerts) {
    auto s = db_.prepare(
        "SELECT o.channel, o.event, o.state, o.next_try, o.done, o.error FROM notify_alerts a "
        "JOIN notify_outbox o ON o.id = a.message WHERE a.device = ?1 AND a.kind = ?2 AND a.since = ?3 "
        "ORDER BY o.id");
    if (!s) return fail(s.error());
    std::vector<Delivery> out;
    for (const AlertRef& alert : alerts) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        s->reset();
        s->bind(1, alert.device);
        s->bind(2, alert.kind);
        s->bind(3, alert.since);
        for (;;) {
            auto row = s->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            Delivery d;
            d.alert = alert;
            d.channel = s->text(0);
            d.event = s->text(1);
            d.state = parseRowState(s->text(2)).value_or(RowState::failed);
            d.nextTry = s->int64(3);
            d.done = s->optionalInt64(4);
            d.error = s->isNull(5) ? std::string() : s->text(5);
            out.push_back(std::move(d));
        }
    }
    return out;
}

Expected<std::optional<std::int64_t>> Outbox::lastQueued(const std::string& event, const std::string& kind) {
    auto s = db_.prepare("SELECT max(created) FROM notify_outbox WHERE event = ?1 AND kind = ?2");
    if (!s) return fail(s.error());
    s->bind(1, event);
    s->bind(2, kind);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>();
    // max() without GROUP BY yields one row even when nothing matches; its NULL becomes nullopt
    // here.
    return s->optionalInt64(0);
}

Error Outbox::prune(std::int64_t before) {
    // The comparison is strict, so a row done exactly at `before` stays. Unfinished rows are kept
    // however old they are.
    auto s = db_.prepare("DELETE FROM notify_outbox WHERE state IN ('sent', 'failed') AND done < ?1");
    if (!s) return s.error();
    s->bind(1, before);
    if (Error e = s->run()) return e;
    return dropLinks();
}

}  // namespace corvane::monitor::notify
