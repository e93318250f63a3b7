#include "storage/sqlite_maintenance.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "storage/file_ops.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::commands::storage";
constexpr int kPagesPerStep = 100;
constexpr int kBusyTimeoutMs = 3000;
constexpr int kRestoreBusyReports = 3;
constexpr auto kRestoreBusyPause = std::chrono::milliseconds(100);

std::string error_text(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

// Paths are opened as plain file names, never as URIs, so a root whose text
// looks like "file:...?vfs=..." cannot change how the file is opened.
std::expected<SqliteConnection, std::string> open_raw(const fs::path& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteConnection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_text(raw, rc));
    return db;
}

struct BackupOutcome {
    int rc;
    std::string message;
};

// Runs the online backup from `source` into `destination`, 100 pages a step.
// Busy reports are retried only as many times as `busy_reports` allows.
BackupOutcome run_backup(sqlite3* destination, sqlite3* source, int busy_reports) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr) return {sqlite3_errcode(destination), sqlite3_errmsg(destination)};
    int rc = SQLITE_OK;
    int busy = 0;
    for (;;) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_DONE || rc == SQLITE_OK) {
            if (rc == SQLITE_DONE) break;
            continue;
        }
        if (rc == SQLITE_BUSY && ++busy < busy_reports) {
            std::this_thread::sleep_for(kRestoreBusyPause);
            continue;
        }
        break;
    }
    const int finish = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finish == SQLITE_OK) return {SQLITE_OK, {}};
    const int failed = rc != SQLITE_DONE ? rc : finish;
    return {failed, error_text(destination, failed)};
}

std::expected<void, std::string> online_copy(const fs::path& source, const fs::path& destination) {
    auto source_db = open_maintenance_connection(source);
    if (!source_db) return std::unexpected(source_db.error());
    auto destination_db = open_raw(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!destination_db) return std::unexpected("Failed to back up database: " + destination_db.error());
    const BackupOutcome outcome = run_backup(destination_db->get(), source_db->get(), 1);
    if (outcome.rc != SQLITE_OK) return std::unexpected("Failed to back up database: " + outcome.message);
    // The copy takes the source's WAL mark; a copy in rollback mode is one
    // file that read-only checks can open without making -wal and -shm files
    // beside it. A restore sets WAL again on the live database.
    const int rc = sqlite3_exec(destination_db->get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected("Failed to back up database: " + error_text(destination_db->get(), rc));
    destination_db->reset();
    return remove_database_companions(destination);
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::expected<SqliteConnection, std::string> open_maintenance_connection(const fs::path& path) {
    auto db = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return std::unexpected("Failed to open SQLite DB: " + db.error());
    if (auto applied = apply_maintenance_pragmas(db->get()); !applied) return std::unexpected(applied.error());
    return db;
}

std::expected<void, std::string> apply_maintenance_pragmas(sqlite3* db) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected("Failed to set journal_mode=WAL: " + error_text(db, rc));
    const int timeout = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (timeout != SQLITE_OK) return std::unexpected("Failed to set SQLite busy timeout: " + error_text(db, timeout));
    return {};
}

std::expected<void, std::string> remove_database_companions(const fs::path& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path companion = path;
        companion += suffix;
        if (auto failed = remove_file_if_exists(companion)) return std::unexpected(*failed);
    }
    return {};
}

namespace {

std::atomic<std::uint64_t>& replacement_counter() {
    static std::atomic<std::uint64_t> count = 0;
    return count;
}

// Notes the replacement when the step ends, whatever its outcome.
struct ReplacementNote {
    ReplacementNote() = default;
    ReplacementNote(const ReplacementNote&) = delete;
    ReplacementNote& operator=(const ReplacementNote&) = delete;
    ~ReplacementNote() { note_database_replaced(); }
};

}  // namespace

std::uint64_t database_replacement_count() { return replacement_counter().load(); }

void note_database_replaced() { replacement_counter().fetch_add(1); }

std::expected<void, std::string> copy_sqlite_database(const fs::path& source, const fs::path& destination,
                                                      bool replace_existing) {
    if (!metadata_readable(source)) return {};
    const ReplacementNote note;
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create backup destination dir: " + system_error_text(ec));
    if (replace_existing) {
        if (auto failed = remove_file_if_exists(destination)) return std::unexpected(*failed);
    } else if (auto moved = move_path_to_recycle_bin(destination); !moved) {
        return std::unexpected(moved.error());
    }
    if (auto removed = remove_database_companions(destination); !removed) return removed;
    return online_copy(source, destination);
}

std::expected<void, std::string> copy_sqlite_database_into_new_file(const fs::path& source,
                                                                    const fs::path& destination) {
    if (auto removed = remove_database_companions(destination); !removed) return removed;
    return online_copy(source, destination);
}


std::expected<void, std::string> restore_sqlite_database(const fs::path& source, const fs::path& destination) {
    if (!metadata_readable(source)) return std::unexpected("Backup file does not exist: " + path_text(source));
    const ReplacementNote note;
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create database dir before restore: " + system_error_text(ec));
    auto destination_db = open_maintenance_connection(destination);
    if (!destination_db) return std::unexpected(destination_db.error());
    auto source_db = open_raw(source, SQLITE_OPEN_READONLY);
    if (!source_db) return std::unexpected("Failed to restore database: " + source_db.error());
    const BackupOutcome outcome = run_backup(destination_db->get(), source_db->get(), kRestoreBusyReports);
    source_db->reset();
    if (outcome.rc != SQLITE_OK) return std::unexpected("Failed to restore database: " + outcome.message);
    if (auto applied = apply_maintenance_pragmas(destination_db->get()); !applied) return applied;
    // Fold the restored pages into the main file; while another connection
    // reads, the checkpoint may stay partial, which changes no content.
    const int rc = sqlite3_exec(destination_db->get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log::warn(kLogTarget, "Checkpoint after restoring {} did not complete: {}", path_text(destination),
                  error_text(destination_db->get(), rc));
    }
    return {};
}

std::expected<void, std::string> run_database_quick_check(const fs::path& path) {
    if (!metadata_readable(path)) return std::unexpected("Database file does not exist: " + path_text(path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("Failed to read database metadata: " + system_error_text(ec));
    if (size == 0) return std::unexpected("Database file is empty: " + path_text(path));
    auto db = open_raw(path, SQLITE_OPEN_READONLY);
    if (!db) return std::unexpected("Failed to open SQLite DB for validation: " + db.error());
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db->get(), "PRAGMA quick_check", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return std::unexpected("Failed to run database quick_check: " + error_text(db->get(), rc));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const std::string answer = text != nullptr ? text : "";
    if (ascii_lower(answer) == "ok") return {};
    return std::unexpected("Database quick_check failed: " + answer);
}

}  // namespace quorvane::storage
