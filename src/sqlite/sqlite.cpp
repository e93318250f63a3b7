/*
 * Wraps an SQLite connection, its statements, transactions, savepoints and online backup so that
 * failures come back as DbError values. Database::prepare lends statements from a per-connection
 * cache keyed by SQL text, and the Statement's destructor hands them back, so a cached Statement
 * must be gone before its Database closes. Values are bound, step moves to a row, and the column
 * readers or a RowReader chain take it apart. Transactions and savepoints undo their work on
 * destruction unless ended first. Calls that may open side files first drop the thread's old
 * refusal, so one found afterwards belongs to the failure being reported.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/result.hpp"
#include "sqlite/checked_open.hpp"

namespace quorvane::sqlite {
namespace {

// NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one at the
// same time. URI lets a name starting with "file:" carry open parameters.
constexpr int kDefaultOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The whole database in one step: one read transaction on the source, so a
// writer elsewhere never makes the copy start over (with smaller steps every
// write between two steps restarts it, and a steady writer starves it).
constexpr int kBackupAllPages = -1;

// SQLite says only "unable to open database file" (or an I/O error, or for
// a read-only connection that a journal it could not open needs rolling
// back, "attempt to write a readonly database") when the checked open
// refused a side file; the refusal names the file.
DbError with_refused_open(DbError error) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, gives 10,
    // SQLITE_IOERR. SQLITE_READONLY_ROLLBACK is compared whole below, because its primary code
    // would also match ordinary writes to a read-only database.
    const int primary = error.code & 0xff;
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && error.code != SQLITE_READONLY_ROLLBACK) return error;
    // Taking the refusal also clears it, so it explains one error only. The code stays SQLite's;
    // just the text is replaced.
    if (auto refused = take_refused_open()) error.message = std::move(*refused);
    return error;
}

DbError sqlite_error(sqlite3* db, int rc) {
    // errmsg carries the detail ("no such table: x"); without a connection,
    // or when the connection holds no error (the online backup reports on its
    // own), only the code's generic text is left.
    if (db && sqlite3_errcode(db) != SQLITE_OK)
        return with_refused_open(DbError{DbError::Kind::Sqlite, sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
    // `rc` counts only on this path; above, the connection's own extended code wins over what the
    // caller passed.
    return with_refused_open(DbError{DbError::Kind::Sqlite, rc, sqlite3_errstr(rc)});
}

std::string_view storage_class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Database* db, sqlite3_stmt* stmt, bool* in_use, bool owned)
    : db_(db), stmt_(stmt), in_use_(in_use), owned_(owned) {}

// The source loses its statement and its flag, so its destructor returns at once and cannot hand
// back a statement the new object still uses.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(other.owned_) {}

Statement::~Statement() {
    if (!stmt_) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
        return;
    }
    // A cached statement goes back ready for the next prepare of the same text. The reset also
    // ends a read left half-way, which would otherwise keep its snapshot open, and clearing the
    // bindings keeps old values out of the next use. The flag drops last, once the statement is
    // reusable.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (in_use_) *in_use_ = false;
}

// Reads the connection's latest error, so it must follow the failed call before anything else runs
// on that connection.
DbError Statement::error() const {
    return sqlite_error(db_->handle(), SQLITE_ERROR);
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}
int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
}

// SQLite treats an unbound parameter as NULL, so too few values would run without complaint; hence
// the exact match. The wanted count is the highest parameter index: a lone "?5" needs 5.
DbResult<void> Statement::expect_parameter_count(int given) const {
    const int wanted = parameter_count();
    if (given == wanted) return {};
    return std::unexpected(
        DbError{DbError::Kind::ParameterCount, SQLITE_RANGE,
                fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, wanted)});
}

DbResult<void> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the step. Parameter indexes start at 1, unlike column indexes.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

DbResult<void> Statement::bind_integer(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

DbResult<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
    return {};
}

DbResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

DbResult<void> Statement::bind_optional_integer(int index, std::optional<std::int64_t> value) {
    return value ? bind_integer(index, *value) : bind_null(index);
}

DbResult<bool> Statement::step() {
    const base::ScopedBlockingCall blocking("an SQLite step");
    // Must come before the step: a refusal left by an earlier call would otherwise be named as the
    // cause of this one's failure.
    forget_refused_open();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

DbResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        RETURN_IF_ERROR(row);
        if (!*row) return {};
    }
}

// Leaves the statement on its first row for the column readers. Further rows are not looked for,
// so a query matching several still succeeds.
DbResult<void> Statement::step_row() {
    auto row = step();
    RETURN_IF_ERROR(row);
    if (!*row) return std::unexpected(DbError{DbError::Kind::NoRows, SQLITE_DONE, "Query returned no rows"});
    return {};
}

// Bindings survive a reset, so a loop need only bind what changes between runs.
void Statement::reset() {
    sqlite3_reset(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DbError Statement::column_type_error(int column, int storage_class) const {
    return DbError{DbError::Kind::ColumnType, SQLITE_MISMATCH,
                   fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(storage_class),
                               column, column_name(column))};
}

// Accepts only stored text: a number is an error here, not converted to digits. The storage class
// is read first because sqlite3_column_text may convert the value, after which its type is no
// longer defined.
DbResult<std::string> Statement::text(int column) const {
    const int storage_class = sqlite3_column_type(stmt_, column);
    if (storage_class != SQLITE_TEXT) return std::unexpected(column_type_error(column, storage_class));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text, so it is the length of the UTF-8 form just fetched; it also keeps NUL
    // bytes inside the value.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

// Only NULL becomes an empty optional; a number or blob is still a type error.
DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    auto value = text(column);
    RETURN_IF_ERROR(value);
    return std::optional<std::string>(std::move(*value));
}

DbResult<std::int64_t> Statement::integer(int column) const {
    const int storage_class = sqlite3_column_type(stmt_, column);
    // No rounding or parsing: a stored 3.0 is Real and the text '3' is Text, and both are refused.
    if (storage_class != SQLITE_INTEGER) return std::unexpected(column_type_error(column, storage_class));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::optional<std::int64_t>();
    auto value = integer(column);
    RETURN_IF_ERROR(value);
    return std::optional<std::int64_t>(*value);
}

// ---------------------------------------------------------------- RowReader

template <class T, class Read>
RowReader& RowReader::read_into(T& out, Read read) {
    // The first error sticks and turns later reads into no-ops. If columns 0, 1 and 2 are read and
    // 1 fails, the first output is set, the other two keep their old values, and finish reports
    // column 1.
    if (error_) return *this;
    auto value = read();
    if (!value) {
        error_ = std::move(value.error());
        return *this;
    }
    out = std::move(*value);
    return *this;
}

RowReader& RowReader::text(int column, std::string& out) {
    return read_into(out, [&] { return row_.text(column); });
}
RowReader& RowReader::optional_text(int column, std::optional<std::string>& out) {
    return read_into(out, [&] { return row_.optional_text(column); });
}
RowReader& RowReader::integer(int column, std::int64_t& out) {
    return read_into(out, [&] { return row_.integer(column); });
}
RowReader& RowReader::optional_integer(int column, std::optional<std::int64_t>& out) {
    return read_into(out, [&] { return row_.optional_integer(column); });
}
// Call it once, at the end of the chain, since the error is moved out. The outputs are complete
// only when it succeeds.
DbResult<void> RowReader::finish() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
}

// ----------------------------------------------------------------- Database

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), tag_(std::exchange(other.tag_, 0)) {
    // A moved-from map is only promised to be valid, not empty. An entry left behind would be
    // finalized a second time by the source's close.
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this == &other) return *this;
    // The old connection has to be closed before its handle is overwritten, or the handle and its
    // cached statements would leak.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    tag_ = std::exchange(other.tag_, 0);
    return *this;
}

Database::~Database() {
    close();
}

// A statement prepared for one nested use is not in the cache; it lives only
// while its caller holds it.
bool Database::has_statement_in_use() const {
    if (db_ == nullptr) return false;
    for (const auto& [sql, cached] : cache_) {
        if (*cached.in_use) return true;
    }
    // Each cached statement accounts for one prepared on the connection, so any surplus is a
    // nested one still held. With three idle cached statements and one nested, 4 > 3 answers true.
    std::size_t prepared = 0;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(db_, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(db_, statement))
        ++prepared;
    return prepared > cache_.size();
}

// Cached statements are finalized before the handle is closed. sqlite3_close_v2 tolerates a nested
// statement still alive: the connection is freed once that one is finalized. A second close finds
// nothing to do.
void Database::close() {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

DbResult<Database> Database::open(const std::filesystem::path& path) {
    return open(path, kDefaultOpenFlags);
}

DbResult<Database> Database::open(const std::filesystem::path& path, int flags) {
    return open(path, flags, nullptr);
}

DbResult<Database> Database::open(const std::filesystem::path& path, int flags, const char* vfs) {
    const std::string& name = path.native();
    // SQLite takes a C string, so a name such as "a\0b" would quietly open "a".
    if (name.find('\0') != std::string::npos)
        return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_CANTOPEN, "path contains a NUL byte"});
    if (!install_checked_open())
        return std::unexpected(
            DbError{DbError::Kind::Sqlite, SQLITE_CANTOPEN, "SQLite's file open cannot be replaced by a checked one"});
    const base::ScopedBlockingCall blocking("an SQLite open");
    forget_refused_open();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, vfs);
    Database db(raw);  // closes the handle on failure as well
    // The error is built while `db` still holds the handle, since the detailed message lives in
    // the connection.
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
    // From here on, result codes carry the detailed reason and not just the primary code.
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

DbError Database::last_error() const {
    return sqlite_error(db_, SQLITE_ERROR);
}

DbResult<Statement> Database::prepare(std::string_view sql) {
    // The key is the exact text. SQL with values written into it would add an entry for every
    // value, and entries stay until close; parameters keep the cache small.
    auto found = cache_.find(std::string(sql));
    if (found != cache_.end() && !*found->second.in_use) {
        *found->second.in_use = true;
        return Statement(this, found->second.stmt, found->second.in_use.get(), false);
    }
    // Marks errors raised before anything ran, so callers can tell a bad statement from one that
    // failed while running.
    auto prepare_error = [](DbError error) {
        error.at_prepare = true;
        return std::unexpected(std::move(error));
    };
    const base::ScopedBlockingCall blocking("an SQLite prepare");
    forget_refused_open();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // An entry found at this point is in use, so the new statement is a short-lived nested one.
    // The persistent hint is for statements that stay in the cache.
    const unsigned prepare_flags = found == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prepare_flags, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return prepare_error(sqlite_error(db_, rc));
    }
    if (!stmt) {
        // Only white space or comments: nothing to run.
        return prepare_error(DbError{DbError::Kind::Sqlite, SQLITE_MISUSE, "SQL text holds no statement"});
    }
    // A second statement would be dropped without a word; batches go
    // through execute_batch.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    // For "SELECT 1; ;" the rest is " ;" and passes; for "SELECT 1; SELECT 2" it is " SELECT 2"
    // and is refused. A comment after the semicolon is refused too.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        return prepare_error(DbError{DbError::Kind::Sqlite, SQLITE_MISUSE, "SQL text holds more than one statement"});
    }
    if (found != cache_.end()) return Statement(this, stmt, nullptr, true);
    // Only a statement that passed every check enters the cache, so a failed text is prepared
    // afresh next time.
    auto [slot, inserted] = cache_.emplace(std::string(sql), CachedStatement{});
    slot->second.stmt = stmt;
    *slot->second.in_use = true;
    return Statement(this, stmt, slot->second.in_use.get(), false);
}

DbResult<void> Database::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const base::ScopedBlockingCall blocking("an SQLite batch");
    forget_refused_open();
    // Stops at the first failing statement. Those before it keep their effect unless the batch
    // runs inside a transaction that is then rolled back.
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    DbError error{DbError::Kind::Sqlite, sqlite3_extended_errcode(db_),
                  message ? std::string(message) : std::string(sqlite3_errstr(rc))};
    // The message belongs to SQLite and is freed only after its text was copied into the error.
    sqlite3_free(message);
    return std::unexpected(with_refused_open(std::move(error)));
}

DbResult<void> Database::execute(std::string_view sql) {
    auto statement = prepare(sql);
    RETURN_IF_ERROR(statement);
    return statement->run();
}

DbResult<void> Database::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return {};
}

DbResult<void> Database::set_checkpoint_on_close(bool enabled) {
    // The option switches the checkpoint off, hence the inverted value: enabled passes 0.
    const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return {};
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, so read it before the next one runs.
std::int64_t Database::changes() const {
    return sqlite3_changes64(db_);
}

bool Database::in_transaction() const {
    // Autocommit is off between BEGIN and the end of the transaction. SQLite may roll back by
    // itself after errors such as a full disk; commit and rollback ask here so as not to end a
    // transaction that is already gone.
    return sqlite3_get_autocommit(db_) == 0;
}

// -------------------------------------------------------------- Transaction

DbResult<Transaction> Transaction::begin_immediate(Database& db) {
    // Takes the write lock at once, so a busy database shows up here and not at the first write.
    // If BEGIN fails no Transaction exists, and an outer one is left alone.
    RETURN_IF_ERROR(db.execute("BEGIN IMMEDIATE"));
    return Transaction(&db);
}

DbResult<Transaction> Transaction::begin_deferred(Database& db) {
    // Locks nothing yet: the first read or write does, so a busy error may come from a later
    // statement.
    RETURN_IF_ERROR(db.execute("BEGIN DEFERRED"));
    return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    if (db_) (void)rollback();
}

DbResult<void> Transaction::commit() {
    // Giving up the pointer first makes the destructor do nothing, and a second commit or rollback
    // succeeds without effect.
    Database* db = std::exchange(db_, nullptr);
    if (!db) return {};
    auto committed = db->execute("COMMIT");
    // A failed COMMIT (busy, full disk) leaves the transaction open; end it
    // so the connection is not left inside a half-finished write.
    if (!committed && db->in_transaction()) (void)db->execute("ROLLBACK");
    // The caller gets the COMMIT's own error; the outcome of the clean-up rollback is dropped.
    return committed;
}

DbResult<void> Transaction::rollback() {
    Database* db = std::exchange(db_, nullptr);
    if (!db || !db->in_transaction()) return {};
    return db->execute("ROLLBACK");
}

// ---------------------------------------------------------------- Savepoint

DbResult<Savepoint> Savepoint::begin_named(Database& db, std::string_view name) {
    // The name goes into the SQL unquoted, so it must be a plain identifier. Unlike BEGIN, a
    // savepoint may be opened inside a running transaction.
    RETURN_IF_ERROR(db.execute(fmt::format("SAVEPOINT {}", name)));
    return Savepoint(&db, name);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)), name_(other.name_) {}

Savepoint::~Savepoint() {
    if (db_) (void)rollback();
}

DbResult<void> Savepoint::release() {
    Database* db = std::exchange(db_, nullptr);
    if (!db) return {};
    // Inside a transaction this only merges the changes into it, and they last only if that
    // commits. For an outermost savepoint the release is the commit.
    return db->execute(fmt::format("RELEASE SAVEPOINT {}", name_));
}

DbResult<void> Savepoint::rollback() {
    Database* db = std::exchange(db_, nullptr);
    if (!db) return {};
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the release after
    // it takes it off.
    if (auto undone = db->execute(fmt::format("ROLLBACK TO SAVEPOINT {}", name_)); !undone) return undone;
    return db->execute(fmt::format("RELEASE SAVEPOINT {}", name_));
}

// ------------------------------------------------------------------- Backup

DbResult<void> copy_database(Database& destination, Database& source, int busy_reports,
                             std::chrono::milliseconds busy_pause) {
    forget_refused_open();
    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
    if (backup == nullptr) return std::unexpected(destination.last_error());
    int rc = SQLITE_OK;
    int busy = 0;
    for (;;) {
        rc = sqlite3_backup_step(backup, kBackupAllPages);
        if (rc == SQLITE_OK) continue;
        if (rc == SQLITE_DONE) break;
        // With busy_reports at 3, the first two busy answers pause and retry and the third gives
        // up; 0 or 1 gives up at the first. Other errors end the loop at once.
        if (rc == SQLITE_BUSY && ++busy < busy_reports) {
            base::pause_for(busy_pause);
            continue;
        }
        break;
    }
    // Finishing also leaves the step's failure on the destination connection.
    const int finish = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finish == SQLITE_OK) return {};
    // The step's code goes first because it says why copying stopped; the finish code matters only
    // when all pages were copied.
    return std::unexpected(sqlite_error(destination.handle(), rc != SQLITE_DONE ? rc : finish));
}

}  // namespace quorvane::sqlite
