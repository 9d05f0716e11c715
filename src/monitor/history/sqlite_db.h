// A thin layer over the SQLite C library for the history store: owned
// connections and statements, and SQLite's failures as our Error values whose
// messages say in Portuguese what the user can do something about (a corrupt
// file, a lock held by another program, a full disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::monitor::history::sql {

// Error codes of this category are SQLite's primary result codes. Messages
// are Portuguese reasons ("o arquivo está corrompido"); SQLITE_FULL compares
// equal to std::errc::no_space_on_device, SQLITE_BUSY and SQLITE_LOCKED to
// std::errc::device_or_resource_busy, SQLITE_READONLY and SQLITE_PERM to
// std::errc::permission_denied.
const std::error_category& category();

// The failure `rc` on `db` (which may be null), refined by the system's errno
// where SQLite reports a generic I/O error for a full disk or a refusal.
Error failure(sqlite3* db, int rc);

// True when `e` (or its cause) is SQLite finding the file damaged or not a
// database at all.
bool isCorruption(const Error& e);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in SQLite.
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind(int index, std::string_view value);
    void bind(int index, const std::optional<double>& value);
    void bind(int index, const std::optional<std::int64_t>& value);
    void bindNull(int index);

    // True when a row is ready, false when the statement is done.
    Expected<bool> step();
    // Runs to the end, ignoring rows; resets the statement afterwards.
    Error run();
    // Makes the statement ready to run again; bindings stay.
    void reset();

    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;
    std::string text(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens (and, with `create`, creates) the database file at `path`, with
    // extension loading left off and `busyTimeoutMs` of waiting for locks.
    static Expected<Connection> open(const std::string& path, bool create, int busyTimeoutMs);

    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs one or more statements that return nothing of interest.
    Error exec(const char* sql);
    Expected<Statement> prepare(std::string_view sql);
    // The first column of the first row of `sql`, as an integer.
    Expected<std::int64_t> queryInt(const char* sql);

    void close();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when it goes out of scope uncommitted.
class Transaction {
public:
    static Expected<Transaction> begin(Connection& db);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Error commit();

private:
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_ = nullptr;
};

}  // namespace corvane::monitor::history::sql
