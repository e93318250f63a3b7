#pragma once
// A thin layer over the SQLite C interface: one connection, statements that
// are prepared once per connection and reset after each use, strict typed
// column reads, and scoped transactions and savepoints.
//
// Column reads never convert: a text column that holds NULL, an integer or a
// blob is a failure, because a silently converted value would be written back
// later as something the user never stored.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::project {
class WriteTransaction;
class WriterLease;
}  // namespace quorvane::project

namespace quorvane::sqlite {

struct DbError {
    enum class Kind {
        Sqlite,          // the database's own failure (code and message from SQLite)
        NoRows,          // a single-row read found no row
        ColumnType,      // a column held another storage class than the read wants
        ParameterCount,  // the number of values given differs from the statement's parameters
    };
    Kind kind = Kind::Sqlite;
    int code = 0;  // SQLite's extended result code for Kind::Sqlite
    std::string message;
    // The statement could not be prepared (some callers word that apart).
    bool at_prepare = false;

    const std::string& text() const { return message; }
    bool is_no_rows() const { return kind == Kind::NoRows; }
};

template <class T>
using DbResult = base::Expected<T, DbError>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Database;

// A prepared statement in use. Owned by the connection's cache; the lease
// resets the statement and clears its bindings when it goes out of scope, so
// no statement stays open after a failure.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    int parameter_count() const;
    int column_count() const;
    std::string column_name(int column) const;

    // Parameters are numbered from 1, as ?1, ?2 ... in the SQL text.
    DbResult<void> bind_text(int index, std::string_view value);
    DbResult<void> bind_integer(int index, std::int64_t value);
    DbResult<void> bind_null(int index);
    DbResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
    DbResult<void> bind_optional_integer(int index, std::optional<std::int64_t> value);

    // Binds one value by its type: texts as text, integers as integers, an
    // empty optional or std::nullopt as NULL.
    template <class T>
    DbResult<void> bind_value(int index, const T& value) {
        if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return bind_null(index);
        } else if constexpr (detail::IsOptional<T>::value) {
            return value ? bind_value(index, *value) : bind_null(index);
        } else if constexpr (std::is_integral_v<T>) {
            return bind_integer(index, static_cast<std::int64_t>(value));
        } else {
            return bind_text(index, std::string_view(value));
        }
    }

    // Binds the values to ?1..?n in order; the count must match the
    // statement's parameters, else nothing is bound.
    template <class... Values>
    DbResult<void> bind(const Values&... values) {
        RETURN_IF_ERROR(expect_parameter_count(static_cast<int>(sizeof...(Values))));
        int index = 0;
        DbResult<void> status;
        ((status = status ? bind_value(++index, values) : status), ...);
        return status;
    }

    // One step: true when a row is ready, false when the statement is done.
    DbResult<bool> step();
    // Steps until done (rows are skipped).
    DbResult<void> run();
    // Steps once and requires a row (Kind::NoRows otherwise).
    DbResult<void> step_row();
    // Resets explicitly (the destructor does it as well).
    void reset();

    // Strict reads of the current row, columns numbered from 0.
    DbResult<std::string> text(int column) const;
    DbResult<std::optional<std::string>> optional_text(int column) const;
    DbResult<std::int64_t> integer(int column) const;
    DbResult<std::optional<std::int64_t>> optional_integer(int column) const;
    bool is_null(int column) const;

    DbResult<void> expect_parameter_count(int given) const;

private:
    friend class Database;
    Statement(Database* db, sqlite3_stmt* stmt, bool* in_use, bool owned);
    DbError error() const;
    DbError column_type_error(int column, int storage_class) const;

    Database* db_;
    sqlite3_stmt* stmt_;
    bool* in_use_;  // the cache slot's flag; null for an uncached statement
    bool owned_;    // finalised by this lease (uncached statement)
};

// Reads the columns of one row into fields, keeping the first failure so a
// row reader is one line per column.
class RowReader {
public:
    explicit RowReader(const Statement& row) : row_(row) {}
    RowReader& text(int column, std::string& out);
    RowReader& optional_text(int column, std::optional<std::string>& out);
    RowReader& integer(int column, std::int64_t& out);
    RowReader& optional_integer(int column, std::optional<std::int64_t>& out);
    // The first failure, or success when every read worked.
    DbResult<void> finish();

private:
    template <class T, class Read>
    RowReader& read_into(T& out, Read read);
    const Statement& row_;
    std::optional<DbError> error_;
};

// Prepares `sql` and binds the values to ?1..?n (their count must match the
// statement's).
template <class... Values>
DbResult<Statement> prepare_bound(Database& db, std::string_view sql, const Values&... values);

// The same, then steps to the first row (DbError::Kind::NoRows when there is
// none). The statement is reset when the result goes out of scope.
template <class... Values>
DbResult<Statement> first_row(Database& db, std::string_view sql, const Values&... values);

// The same, giving column 0 of that row as an integer or as text.
template <class... Values>
DbResult<std::int64_t> first_integer(Database& db, std::string_view sql, const Values&... values);
template <class... Values>
DbResult<std::string> first_text(Database& db, std::string_view sql, const Values&... values);

// Steps through every row of a prepared and bound statement, handing each to
// `on_row(const Statement&)`, which answers DbResult<void>; the first failure
// ends the loop.
template <class OnRow>
DbResult<void> for_each_row(Statement& statement, OnRow on_row);

// One connection. Not for two threads at once (opened without SQLite's own
// mutex), movable, closed when dropped.
class Database {
public:
    // Read-write, created when missing, URI file names, no SQLite mutex.
    static DbResult<Database> open(const std::filesystem::path& path);
    // `flags` are SQLite's SQLITE_OPEN_* flags.
    static DbResult<Database> open(const std::filesystem::path& path, int flags);
    // The same through the named VFS (none: the default one).
    static DbResult<Database> open(const std::filesystem::path& path, int flags, const char* vfs);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // The statement for this SQL text, prepared on first use and kept for the
    // life of the connection. A statement already in use (nested use of the
    // same text) is prepared again for that one use.
    DbResult<Statement> prepare(std::string_view sql);
    // Runs a batch of statements, stopping at the first failure.
    DbResult<void> execute_batch(std::string_view sql);
    // Runs one statement to its end.
    DbResult<void> execute(std::string_view sql);

    DbResult<void> set_busy_timeout(int milliseconds);
    // Whether closing the last connection checkpoints and deletes the WAL file.
    DbResult<void> set_checkpoint_on_close(bool enabled);
    std::int64_t changes() const;
    bool in_transaction() const;

    sqlite3* handle() const { return db_; }
    DbError last_error() const;
    // Whether a statement of this connection is held by a caller now.
    bool has_statement_in_use() const;
    // A number its opener attaches to the connection (0 for none); it moves
    // with the connection.
    std::uint64_t tag() const { return tag_; }
    void set_tag(std::uint64_t tag) { tag_ = tag; }
    // Finalises the cached statements and closes the connection now.
    void close();

private:
    explicit Database(sqlite3* db);

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        std::unique_ptr<bool> in_use = std::make_unique<bool>(false);
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, CachedStatement> cache_;
    std::uint64_t tag_ = 0;
};

// A connection allowed to write now. A storage's database is written only
// through the writer gate, which holds this while it holds the file's gate
// and the storage write lease: so a write waits for a move of the storage and
// lands in the root the move switched to. Reads beside the writes go through
// the same connection (it converts to it).
class Writer {
public:
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& operator=(Writer&&) = delete;

    Database& db() const { return *db_; }
    operator Database&() const { return *db_; }  // NOLINT: reads share the connection
    std::int64_t changes() const { return db_->changes(); }

private:
    friend class project::WriteTransaction;
    friend class project::WriterLease;
    friend Writer unshared_writer(Database& db);
    friend Writer setup_writer(Database& db);
    explicit Writer(Database& db) : db_(&db) {}
    Writer(Writer&& other) noexcept = default;
    Database* db_;
};

// The road for a database that no storage holds and no other connection of
// ours writes (an in-memory one, a file this call alone made): it has no gate
// to wait for. scripts/check-writes names the few places that take it.
inline Writer unshared_writer(Database& db) {
    return Writer(db);
}

// The road of a database's one-time open steps (schema, backfills): they run
// under the open's own hold of the gate or inside the transaction of the
// caller that opened the file, never on their own.
inline Writer setup_writer(Database& db) {
    return Writer(db);
}

// A transaction that rolls back unless committed. Writes begin IMMEDIATE so
// that the write lock is taken (or the busy timeout spent) up front instead
// of failing half-way when a reader upgrades.
class Transaction {
public:
    static DbResult<Transaction> begin_immediate(Database& db);
    static DbResult<Transaction> begin_deferred(Database& db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    DbResult<void> commit();
    DbResult<void> rollback();
    Database& db() const { return *db_; }

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

// A named savepoint; rolled back to and released unless released first.
// Names are compile-time constants of the callers.
class Savepoint {
public:
    template <std::size_t N>
    static DbResult<Savepoint> begin(Database& db, const char (&name)[N]) {
        return begin_named(db, std::string_view(name, N - 1));
    }

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    DbResult<void> release();
    DbResult<void> rollback();

private:
    static DbResult<Savepoint> begin_named(Database& db, std::string_view name);
    Savepoint(Database* db, std::string_view name) : db_(db), name_(name) {}
    Database* db_;
    std::string_view name_;
};

// Copies every page of `source` into `destination` with SQLite's online
// backup, all in one step under one read transaction of the source. A busy source is waited for `busy_pause`
// and retried until it has been reported `busy_reports` times.
DbResult<void> copy_database(Database& destination, Database& source, int busy_reports,
                             std::chrono::milliseconds busy_pause);

template <class... Values>
DbResult<Statement> prepare_bound(Database& db, std::string_view sql, const Values&... values) {
    auto statement = db.prepare(sql);
    if (!statement) return statement;
    RETURN_IF_ERROR(statement->bind(values...));
    return statement;
}

template <class... Values>
DbResult<Statement> first_row(Database& db, std::string_view sql, const Values&... values) {
    auto statement = prepare_bound(db, sql, values...);
    if (!statement) return statement;
    RETURN_IF_ERROR(statement->step_row());
    return statement;
}

template <class... Values>
DbResult<std::int64_t> first_integer(Database& db, std::string_view sql, const Values&... values) {
    auto row = first_row(db, sql, values...);
    RETURN_IF_ERROR(row);
    return row->integer(0);
}

template <class... Values>
DbResult<std::string> first_text(Database& db, std::string_view sql, const Values&... values) {
    auto row = first_row(db, sql, values...);
    RETURN_IF_ERROR(row);
    return row->text(0);
}

template <class OnRow>
DbResult<void> for_each_row(Statement& statement, OnRow on_row) {
    for (;;) {
        auto stepped = statement.step();
        RETURN_IF_ERROR(stepped);
        if (!*stepped) return {};
        RETURN_IF_ERROR(on_row(std::as_const(statement)));
    }
}

}  // namespace quorvane::sqlite
