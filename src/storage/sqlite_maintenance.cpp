#include "storage/sqlite_maintenance.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "sqlite/named_database.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = log::targets::kCommandsStorage;
constexpr int kBusyTimeoutMs = 3000;
constexpr int kRestoreBusyReports = 3;
constexpr auto kRestoreBusyPause = std::chrono::milliseconds(100);

// Paths are opened as plain file names, never as URIs, so a root whose text
// looks like "file:...?vfs=..." cannot change how the file is opened.
base::Result<sqlite::Database> open_raw(const fs::path& path, int flags) {
    auto db = sqlite::open_named_database(path, flags | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected(db.error().text());
    return std::move(*db);
}

base::Status online_copy(const fs::path& source, const fs::path& destination) {
    auto source_db = open_maintenance_connection(source);
    RETURN_IF_ERROR(source_db);
    auto destination_db = open_raw(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    RETURN_IF_ERROR_WITH(destination_db, base::prefixed("Failed to back up database: "));
    if (auto copied = sqlite::copy_database(*destination_db, *source_db, 1, kRestoreBusyPause); !copied)
        return std::unexpected("Failed to back up database: " + copied.error().text());
    // The copy takes the source's WAL mark; a copy in rollback mode is one
    // file that read-only checks can open without making -wal and -shm files
    // beside it. A restore sets WAL again on the live database.
    if (auto journal = destination_db->execute_batch("PRAGMA journal_mode=DELETE"); !journal)
        return std::unexpected("Failed to back up database: " + journal.error().text());
    destination_db->close();
    return remove_database_companions(destination);
}

}  // namespace

base::Result<sqlite::Database> open_maintenance_connection(const fs::path& path) {
    auto db = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    RETURN_IF_ERROR_WITH(db, base::prefixed("Failed to open SQLite DB: "));
    RETURN_IF_ERROR(apply_maintenance_pragmas(*db));
    return db;
}

base::Status apply_maintenance_pragmas(sqlite::Database& db) {
    if (auto journal = db.execute_batch("PRAGMA journal_mode=WAL"); !journal)
        return std::unexpected("Failed to set journal_mode=WAL: " + journal.error().text());
    if (auto timeout = db.set_busy_timeout(kBusyTimeoutMs); !timeout)
        return std::unexpected("Failed to set SQLite busy timeout: " + timeout.error().text());
    return {};
}

base::Status remove_database_companions(const fs::path& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path companion = path;
        companion += suffix;
        if (auto removed = file::remove_file_if_exists(companion); !removed)
            return std::unexpected(file::describe_remove_failure(removed.error(), companion));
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

std::uint64_t database_replacement_count() {
    return replacement_counter().load();
}

void note_database_replaced() {
    replacement_counter().fetch_add(1);
}

base::Status copy_sqlite_database(const fs::path& source, const fs::path& destination, bool replace_existing) {
    if (!file::metadata_readable(source)) return {};
    const ReplacementNote note;
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create backup destination dir: " + base::os_error_text(ec));
    if (replace_existing) {
        if (auto removed = file::remove_file_if_exists(destination); !removed)
            return std::unexpected(file::describe_remove_failure(removed.error(), destination));
    } else if (auto moved = move_path_to_recycle_bin(destination); !moved) {
        return std::unexpected(moved.error());
    }
    RETURN_IF_ERROR(remove_database_companions(destination));
    return online_copy(source, destination);
}

base::Status copy_sqlite_database_into_new_file(const fs::path& source, const fs::path& destination) {
    RETURN_IF_ERROR(remove_database_companions(destination));
    return online_copy(source, destination);
}

base::Status restore_sqlite_database(const fs::path& source, const fs::path& destination) {
    if (!file::metadata_readable(source)) return std::unexpected("Backup file does not exist: " + path_text(source));
    const ReplacementNote note;
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create database dir before restore: " + base::os_error_text(ec));
    auto destination_db = open_maintenance_connection(destination);
    RETURN_IF_ERROR(destination_db);
    auto source_db = open_raw(source, SQLITE_OPEN_READONLY);
    RETURN_IF_ERROR_WITH(source_db, base::prefixed("Failed to restore database: "));
    auto copied = sqlite::copy_database(*destination_db, *source_db, kRestoreBusyReports, kRestoreBusyPause);
    source_db->close();
    if (!copied) return std::unexpected("Failed to restore database: " + copied.error().text());
    RETURN_IF_ERROR(apply_maintenance_pragmas(*destination_db));
    // Fold the restored pages into the main file; while another connection
    // reads, the checkpoint may stay partial, which changes no content.
    if (auto checkpoint = destination_db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint) {
        log::warn(kLogTarget, "Checkpoint after restoring {} did not complete: {}", path_text(destination),
                  checkpoint.error().text());
    }
    return {};
}

namespace {

base::Result<sqlite::Database> open_for_validation(const fs::path& path) {
    if (!file::metadata_readable(path)) return std::unexpected("Database file does not exist: " + path_text(path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("Failed to read database metadata: " + base::os_error_text(ec));
    if (size == 0) return std::unexpected("Database file is empty: " + path_text(path));
    auto db = open_raw(path, SQLITE_OPEN_READONLY);
    RETURN_IF_ERROR_WITH(db, base::prefixed("Failed to open SQLite DB for validation: "));
    return db;
}

base::Status quick_check(sqlite::Database& db) {
    auto answer = sqlite::first_text(db, "PRAGMA quick_check");
    if (!answer) return std::unexpected("Failed to run database quick_check: " + answer.error().text());
    if (base::ascii_lower(*answer) == "ok") return {};
    return std::unexpected("Database quick_check failed: " + *answer);
}

// Every SQLite database file starts with these 16 bytes in a 100-byte header.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::uint64_t kSqliteHeaderBytes = 100;

}  // namespace

base::Status run_database_quick_check(const fs::path& path) {
    auto db = open_for_validation(path);
    RETURN_IF_ERROR(db);
    return quick_check(*db);
}

base::Status check_storage_database(const fs::path& path) {
    // Only the header is read, so a large file that is no database is
    // refused at once; a FIFO, device or link is refused before any read.
    file::RegularFileReadOptions options;
    options.refuse_final_link = true;
    options.max_bytes = kSqliteHeaderBytes;
    options.keep_prefix = true;
    auto head = file::read_regular_file(path, options);
    if (!head) return std::unexpected(path_text(path) + ": " + head.error().text());
    if (head->empty()) return std::unexpected("Database file is empty: " + path_text(path));
    if (head->size() < kSqliteHeaderBytes || !head->starts_with(kSqliteMagic))
        return std::unexpected("Not a SQLite database: " + path_text(path));
    auto db = open_for_validation(path);
    RETURN_IF_ERROR(db);
    RETURN_IF_ERROR(quick_check(*db));
    auto tables = sqlite::first_integer(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                        std::string_view("projects"));
    if (!tables) return std::unexpected("Failed to read the database's tables: " + tables.error().text());
    if (*tables == 0) return std::unexpected("The database holds no projects table: " + path_text(path));
    return {};
}

}  // namespace quorvane::storage
