/*
 * Gives SQLite's C handles owners and turns its result codes into Error. A Connection opens the
 * file and prepares Statements; a Statement is bound, stepped and read, then reset before it is
 * bound again. A Transaction spans several statements and rolls back unless commit() is reached.
 * Failed calls go through failure(), whose primary codes are what isCorruption() compares. The
 * connection is opened without SQLite's own mutex, so two threads must not use it or its
 * statements at the same time.
 */
#include "monitor/history/sqlite_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

namespace corvane::monitor::history::sql {
namespace {

class SqliteCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }

    std::string message(int rc) const override {
        // An extended code carries its primary code in the low byte: SQLITE_IOERR_WRITE is 778,
        // and 778 & 0xff is 10, SQLITE_IOERR.
        switch (rc & 0xff) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB: return "o arquivo está corrompido";
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return "o arquivo está bloqueado por outro programa";
            case SQLITE_FULL: return "o disco está cheio";
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_AUTH: return "sem permissão para gravar o arquivo";
            case SQLITE_CANTOPEN: return "o arquivo não pode ser aberto";
            case SQLITE_IOERR: return "erro de leitura ou gravação no disco";
            case SQLITE_NOMEM: return "memória insuficiente";
            default: return "erro inesperado do banco de dados (código " + std::to_string(rc) + ")";
        }
    }

    // Lets callers compare an error with std::errc values without knowing SQLite's codes; a code
    // with no mapping stays in this category.
    std::error_condition default_error_condition(int rc) const noexcept override {
        switch (rc & 0xff) {
            case SQLITE_FULL: return std::errc::no_space_on_device;
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return std::errc::device_or_resource_busy;
            case SQLITE_READONLY:
            case SQLITE_PERM: return std::errc::permission_denied;
            default: return {rc, *this};
        }
    }
};

}  // namespace

// Error categories are compared by address, so there must be one instance for the comparison in
// isCorruption() to hold.
const std::error_category& category() {
    static const SqliteCategory instance;
    return instance;
}

// Must run before another call on `db`, which could replace the system errno read here. A write
// that fails with 778 on a full disk becomes primary code 10, then SQLITE_FULL through ENOSPC, so
// the message names the disk space and not a general I/O error.
Error failure(sqlite3* db, int rc) {
    int primary = rc & 0xff;
    if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
        // SQLite reports some refused writes and opens only as I/O errors.
        switch (sqlite3_system_errno(db)) {
            case ENOSPC:
            case EDQUOT: primary = SQLITE_FULL; break;
            case EACCES:
            case EPERM:
            case EROFS: primary = SQLITE_READONLY; break;
            default: break;
        }
    }
    return Error::fromCode(std::error_code(primary, category()), "");
}

// Comparing plain codes is enough because failure() has already cut off the extended part:
// SQLITE_CORRUPT_VTAB, 267, arrives as 11.
bool isCorruption(const Error& e) {
    const std::error_code code = e.code();
    return code.category() == category() && (code.value() == SQLITE_CORRUPT || code.value() == SQLITE_NOTADB);
}

// --- Statement ---

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with null handles, and finalizing a null statement does nothing, so only one
// owner ever frees it.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held until now has to go first, or its handle would leak and keep its
        // connection from closing fully.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// Parameter indexes count from 1, while the column numbers of the readers below count from 0.
void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, since the view's characters may be gone
    // by the time the statement is stepped.
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
// An empty value is stored as NULL, which keeps an unknown reading apart from a real 0.
void Statement::bind(int index, const std::optional<double>& value) {
    if (value) {
        bind(index, *value);
    } else {
        bindNull(index);
    }
}
void Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (value) {
        bind(index, *value);
    } else {
        bindNull(index);
    }
}
void Statement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }

// True means a row is ready to read, false that the statement is done. After an error the
// statement is already reset, while after true or false the reset is left to the caller.
Expected<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Built before the reset, which works on the same connection and could change the error state
    // that failure() reads.
    Error error = failure(db_, rc);
    sqlite3_reset(stmt_);
    return fail(std::move(error));
}

// Steps to the end and discards the rows. The closing reset lets the statement be bound and run
// again; on failure step() has done it.
Error Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return row.error();
        if (!*row) break;
    }
    sqlite3_reset(stmt_);
    return {};
}

// Bound values survive a reset, so a parameter not bound anew keeps its value from the last run.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::optional<double> Statement::optionalReal(int column) const {
    // SQLite reads a NULL column as 0.0, so the test has to come first.
    if (isNull(column)) return std::nullopt;
    return real(column);
}
std::optional<std::int64_t> Statement::optionalInt64(int column) const {
    if (isNull(column)) return std::nullopt;
    return int64(column);
}
std::string Statement::text(int column) const {
    // The text is fetched before its length, because this call may convert the value and so change
    // the byte count. It is copied out since the pointer lasts only until the next step, reset or
    // conversion.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data == nullptr ? std::string() : std::string(data, sqlite3_column_bytes(stmt_, column));
}

// --- Connection ---

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Expected<Connection> Connection::open(const std::string& path, bool create, int busyTimeoutMs) {
    sqlite3* db = nullptr;
    // A link at the database's name is not followed: someone else's file
    // would be written through it, and its -wal/-shm created beside it.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Connection connection(db);  // closes a handle SQLite returned with a failure too
    // This extended code reaches us because of SQLITE_OPEN_EXRESCODE; otherwise a link would look
    // like any other SQLITE_CANTOPEN.
    if (rc == SQLITE_CANTOPEN_SYMLINK) {
        return fail(Error::wrap("o arquivo do histórico é um link simbólico; o Corvane não o segue e o deixou como está",
                                Error::fromErrno(ELOOP, "open " + path)));
    }
    if (rc != SQLITE_OK) return fail(failure(db, rc));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // A locked file is retried for up to this long before a call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return connection;
}

Error Connection::exec(const char* sql) {
    // Runs several statements in turn and stops at the first failure. Those before it stay in
    // effect unless a Transaction surrounds the call.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : failure(db_, rc);
}

Expected<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminating null. Only the first statement in
    // `sql` is compiled; the rest would be ignored, as no tail pointer is asked for.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(failure(db_, rc));
    }
    return Statement(db_, stmt);
}

Expected<std::int64_t> Connection::queryInt(const char* sql) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No row and a NULL both give 0, just like a stored 0; only a failure is told apart.
    return *row ? stmt->int64(0) : 0;
}

void Connection::close() {
    // sqlite3_close_v2 defers the close until every statement is finalised,
    // so the order in which owners go away does not matter.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// --- Transaction ---

Expected<Transaction> Transaction::begin(Connection& db) {
    // IMMEDIATE takes the write lock here, so a competing writer shows up at the start and not
    // halfway through the work.
    if (Error e = db.exec("BEGIN IMMEDIATE")) return fail(std::move(e));
    return Transaction(&db);
}

// Covers every early return between begin() and commit(). The Connection is held by pointer, so it
// must neither move nor end before this.
Transaction::~Transaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Error Transaction::commit() {
    // Cleared first so that the destructor does not roll back as well. It also means commit() may
    // be called only once.
    Connection* db = std::exchange(db_, nullptr);
    Error e = db->exec("COMMIT");
    // A failed COMMIT (SQLITE_BUSY, SQLITE_FULL) leaves the transaction open.
    if (e) (void)db->exec("ROLLBACK");
    return e;
}

}  // namespace corvane::monitor::history::sql
