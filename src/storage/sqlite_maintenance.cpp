#include "storage/sqlite_maintenance.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "file/tree_removal.hpp"
#include "file/writer_temporary.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/core_schema.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"
#include "storage/trash.hpp"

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

// `destination_db` is the destination, opened read-write; closed here.
base::Status online_copy_into(const fs::path& source, sqlite::Database destination_db) {
    auto source_db = open_maintenance_connection(source);
    RETURN_IF_ERROR(source_db);
    if (auto copied = sqlite::copy_database(destination_db, *source_db, 1, kRestoreBusyPause); !copied)
        return std::unexpected("Failed to back up database: " + copied.error().text());
    // The copy takes the source's WAL mark; a copy in rollback mode is one
    // file that read-only checks can open without making -wal and -shm files
    // beside it. A restore sets WAL again on the live database.
    if (auto journal = destination_db.execute_batch("PRAGMA journal_mode=DELETE"); !journal)
        return std::unexpected("Failed to back up database: " + journal.error().text());
    destination_db.close();
    return {};
}

base::Status online_copy(const fs::path& source, const fs::path& destination) {
    auto destination_db = open_raw(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    RETURN_IF_ERROR_WITH(destination_db, base::prefixed("Failed to back up database: "));
    RETURN_IF_ERROR(online_copy_into(source, std::move(*destination_db)));
    return remove_database_companions(destination);
}

constexpr std::array<const char*, 3> kCompanionSuffixes{"-journal", "-wal", "-shm"};

}  // namespace

base::Result<sqlite::Database> open_maintenance_connection(const fs::path& path) {
    auto db = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    RETURN_IF_ERROR_WITH(db, base::prefixed("Failed to open SQLite DB: "));
    RETURN_IF_ERROR(apply_maintenance_pragmas(*db));
    return db;
}

base::Status apply_maintenance_pragmas(sqlite::Database& db) {
    // The timeout first, so that switching to WAL waits for a writer's lock
    // instead of failing at once.
    if (auto timeout = db.set_busy_timeout(kBusyTimeoutMs); !timeout)
        return std::unexpected("Failed to set SQLite busy timeout: " + timeout.error().text());
    if (auto journal = db.execute_batch("PRAGMA journal_mode=WAL"); !journal)
        return std::unexpected("Failed to set journal_mode=WAL: " + journal.error().text());
    return {};
}

base::Status remove_database_companions(const fs::path& path) {
    for (const char* suffix : kCompanionSuffixes) {
        fs::path companion = path;
        companion += suffix;
        if (auto removed = file::remove_file_if_exists(companion); !removed)
            return std::unexpected(file::describe_remove_failure(removed.error(), companion));
    }
    return {};
}

base::Status remove_database_companions_at(int folder_fd, const std::string& name, const fs::path& path) {
    for (const char* suffix : kCompanionSuffixes) {
        const std::string companion = name + suffix;
        if (auto removed = file::remove_at(folder_fd, companion.c_str());
            !removed && removed.error().error_number != ENOENT)
            return std::unexpected(file::describe_remove_failure(removed.error(), path.native() + suffix));
    }
    return {};
}

namespace {

bool entry_present_at(int folder_fd, const std::string& name) {
    return file::stat_at(folder_fd, name.c_str(), /*follow_link=*/false).has_value();
}

// A new folder `name` + "-set-" + six random letters in `folder_fd`.
base::Result<std::string> make_set_folder(int folder_fd, const std::string& name) {
    std::random_device random;
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string folder = name + "-set-";
        for (int i = 0; i < 6; ++i) folder += kLetters[random() % kLetters.size()];
        const auto made = file::make_folder_at(folder_fd, folder.c_str(), 0700);
        if (made) return folder;
        if (made.error().error_number != EEXIST) return std::unexpected(base::os_error_text(made.error().error_number));
    }
    return std::unexpected(base::os_error_text(EEXIST));
}

}  // namespace

base::Status move_database_to_recycle_bin(const fs::path& path) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto folder = file::open_folder(parent);
    if (!folder) {
        if (folder.error().error_number == ENOENT) return {};
        return std::unexpected("Failed to move " + path_text(path) +
                               " to Recycle Bin: " + base::os_error_text(folder.error().error_number));
    }
    return move_database_to_recycle_bin_at(folder->get(), path.filename().native(), path);
}

base::Status move_database_to_recycle_bin_at(int folder_fd, const std::string& database, const fs::path& path) {
    std::vector<std::string> names;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (entry_present_at(folder_fd, database + suffix)) names.push_back(database + suffix);
    if (names.empty()) return {};
    if (names.size() == 1 && names.front() == database) return move_entry_to_trash_at(folder_fd, database, path);
    // The rows of a database in WAL mode may still be only in its -wal: the
    // files go to the trash together, in one folder, where SQLite finds the
    // log beside the database again once it is taken back.
    const std::string failure = "Failed to move " + path_text(path) + " to Recycle Bin: ";
    auto set = make_set_folder(folder_fd, database);
    if (!set) return std::unexpected(failure + set.error());
    auto set_opened = file::open_folder_at(folder_fd, set->c_str(), O_NOFOLLOW);
    if (!set_opened) {
        (void)file::remove_at(folder_fd, set->c_str(), /*folder=*/true);
        return std::unexpected(failure + base::os_error_text(set_opened.error().error_number));
    }
    const file::FileDescriptor set_fd = std::move(*set_opened);
    std::size_t moved = 0;
    const auto put_back = [&] {
        for (std::size_t i = 0; i < moved; ++i)
            (void)file::rename_at(set_fd.get(), names[i].c_str(), folder_fd, names[i].c_str());
        (void)file::remove_at(folder_fd, set->c_str(), /*folder=*/true);
    };
    for (; moved < names.size(); ++moved) {
        if (auto renamed = file::rename_at(folder_fd, names[moved].c_str(), set_fd.get(), names[moved].c_str());
            !renamed) {
            const int error = renamed.error().error_number;
            put_back();
            return std::unexpected(failure + base::os_error_text(error));
        }
    }
    if (auto trashed = move_entry_to_trash_at(folder_fd, *set, path.parent_path() / *set); !trashed) {
        put_back();
        return trashed;
    }
    return {};
}

namespace {

struct ReplacementCounts {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> by_file;
};

// Never destroyed: a detached writer may still read it at exit.
ReplacementCounts& replacement_counts() {
    static auto* counts = new ReplacementCounts;
    return *counts;
}

// Notes the replacement when the step ends, whatever its outcome.
struct ReplacementNote {
    explicit ReplacementNote(fs::path database) : database_(std::move(database)) {}
    ReplacementNote(const ReplacementNote&) = delete;
    ReplacementNote& operator=(const ReplacementNote&) = delete;
    ~ReplacementNote() { note_database_replaced(database_); }

private:
    fs::path database_;
};

}  // namespace

std::string database_file_key(const fs::path& database) {
    std::error_code ec;
    const auto absolute = fs::absolute(database, ec);
    const auto& full = ec ? database : absolute;
    const auto folder = file::weakly_canonical(full.parent_path(), ec);
    return ((ec ? full.parent_path() : folder) / full.filename()).lexically_normal().string();
}

std::uint64_t database_replacement_count(const fs::path& database) {
    const std::string key = database_file_key(database);
    ReplacementCounts& counts = replacement_counts();
    std::lock_guard lock(counts.mutex);
    const auto found = counts.by_file.find(key);
    return found == counts.by_file.end() ? 0 : found->second;
}

void note_database_replaced(const fs::path& database) {
    const std::string key = database_file_key(database);
    ReplacementCounts& counts = replacement_counts();
    std::lock_guard lock(counts.mutex);
    ++counts.by_file[key];
}

base::Status copy_sqlite_database(const fs::path& source, const fs::path& destination, bool replace_existing) {
    if (!file::metadata_readable(source)) return {};
    std::error_code ec;
    if (destination.has_parent_path()) file::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create backup destination dir: " + base::os_error_text(ec));
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    auto folder = file::open_folder(parent);
    if (!folder)
        return std::unexpected("Failed to create backup destination dir: " +
                               base::os_error_text(folder.error().error_number));
    std::optional<file::EntryIdentity> made;
    return copy_sqlite_database_into_folder(source, folder->get(), destination.filename().native(), destination,
                                            replace_existing, made);
}

base::Status copy_sqlite_database_into_folder(const fs::path& source, int folder_fd, const std::string& name,
                                              const fs::path& shown, bool replace_existing,
                                              std::optional<file::EntryIdentity>& made) {
    const ReplacementNote note(shown);
    if (replace_existing) {
        if (auto removed = file::remove_at(folder_fd, name.c_str()); !removed && removed.error().error_number != ENOENT)
            return std::unexpected(file::describe_remove_failure(removed.error(), shown));
    } else if (auto moved = move_database_to_recycle_bin_at(folder_fd, name, shown); !moved) {
        return std::unexpected(moved.error());
    }
    RETURN_IF_ERROR(remove_database_companions_at(folder_fd, name, shown));
    // Made here, so that the file SQLite writes is one this copy made (an
    // empty file is an empty database to SQLite).
    auto created = file::create_exclusive_file_at(folder_fd, name, 0644);
    if (!created)
        return std::unexpected("Failed to back up database: " + path_text(shown) + ": " + created.error().text());
    made = file::identity_of(created->get());
    if (!made) return std::unexpected("Failed to back up database: " + base::os_error_text(errno));
    (void)created->close();
    auto destination_db = sqlite::open_database_in_folder(folder_fd, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!destination_db) return std::unexpected("Failed to back up database: " + destination_db.error().text());
    RETURN_IF_ERROR(online_copy_into(source, std::move(*destination_db)));
    return remove_database_companions_at(folder_fd, name, shown);
}

base::Status copy_sqlite_database_into_new_file(const fs::path& source, const fs::path& destination) {
    RETURN_IF_ERROR(remove_database_companions(destination));
    return online_copy(source, destination);
}

namespace {

// VACUUM may give a table without an INTEGER PRIMARY KEY new rowids, and a
// full-text index over another table's rows finds them by rowid: each such
// index is rebuilt from its table, so a search finds the rows it holds.
base::Status rebuild_text_indexes(sqlite::Database& db) {
    constexpr std::string_view kFailure = "Failed to restore database: its search index cannot be rebuilt: ";
    auto names = sqlite::read_all_rows<std::string>(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%'",
        {kFailure, kFailure, kFailure}, [](const sqlite::Statement& row) { return row.text(0); });
    RETURN_IF_ERROR(names);
    for (const std::string& name : *names) {
        std::string quoted = "\"";
        for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        RETURN_IF_ERROR(sqlite::run_statement(
            sqlite::unshared_writer(db), "INSERT INTO " + quoted + " (" + quoted + ") VALUES ('rebuild')", kFailure));
    }
    return {};
}

// The online backup cannot write into a database in WAL mode whose page
// size differs: the source (a private copy, in rollback mode) is rebuilt at
// the destination's page size first, so a backup of any page size restores.
base::Status match_page_size(const fs::path& source, std::int64_t page_size) {
    auto db = open_raw(source, SQLITE_OPEN_READWRITE);
    RETURN_IF_ERROR_WITH(db, base::prefixed("Failed to restore database: "));
    auto current = sqlite::first_integer(*db, "PRAGMA page_size");
    if (!current) return std::unexpected("Failed to restore database: " + current.error().text());
    if (*current == page_size) return {};
    auto rebuilt = db->execute_batch("PRAGMA page_size=" + std::to_string(page_size) + "; VACUUM;");
    if (rebuilt) current = sqlite::first_integer(*db, "PRAGMA page_size");
    if (!rebuilt) return std::unexpected("Failed to restore database: " + rebuilt.error().text());
    if (!current || *current != page_size)
        return std::unexpected("Failed to restore database: its page size cannot be changed to " +
                               std::to_string(page_size));
    return rebuild_text_indexes(*db);
}

}  // namespace

base::Status restore_sqlite_database(const fs::path& source, const fs::path& destination) {
    if (!file::metadata_readable(source)) return std::unexpected("Backup file does not exist: " + path_text(source));
    const ReplacementNote note(destination);
    std::error_code ec;
    if (destination.has_parent_path()) file::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create database dir before restore: " + base::os_error_text(ec));
    auto destination_db = open_maintenance_connection(destination);
    RETURN_IF_ERROR(destination_db);
    auto page_size = sqlite::first_integer(*destination_db, "PRAGMA page_size");
    if (!page_size) return std::unexpected("Failed to restore database: " + page_size.error().text());
    RETURN_IF_ERROR(match_page_size(source, *page_size));
    auto source_db = open_raw(source, SQLITE_OPEN_READONLY);
    RETURN_IF_ERROR_WITH(source_db, base::prefixed("Failed to restore database: "));
    auto copied = sqlite::copy_database(*destination_db, *source_db, kRestoreBusyReports, kRestoreBusyPause);
    source_db->close();
    if (!copied) return std::unexpected("Failed to restore database: " + copied.error().text());
    // The content is in place from here on: what fails below is reported in
    // the log, never as a restore that did not happen.
    if (auto settings = apply_maintenance_pragmas(*destination_db); !settings)
        log::warn(kLogTarget, "Settings after restoring {} not applied: {}", path_text(destination), settings.error());
    // Fold the restored pages into the main file; while another connection
    // reads, the checkpoint may stay partial, which changes no content.
    if (auto checkpoint = destination_db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint) {
        log::warn(kLogTarget, "Checkpoint after restoring {} did not complete: {}", path_text(destination),
                  checkpoint.error().text());
    }
    return {};
}

namespace {

base::Result<sqlite::Database> open_for_validation(const fs::path& path, const fs::path& shown) {
    if (!file::metadata_readable(path)) return std::unexpected("Database file does not exist: " + path_text(shown));
    std::error_code ec;
    const auto size = file::file_size(path, ec);
    if (ec) return std::unexpected("Failed to read database metadata: " + base::os_error_text(ec));
    if (size == 0) return std::unexpected("Database file is empty: " + path_text(shown));
    auto db = open_raw(path, SQLITE_OPEN_READONLY);
    RETURN_IF_ERROR_WITH(db, base::prefixed("Failed to open SQLite DB for validation: "));
    return db;
}

// PRAGMA quick_check, or integrity_check, which also compares every index
// with its table (an index that disagrees would have a lookup answer
// another row than the table holds).
base::Status run_check(sqlite::Database& db, std::string_view pragma) {
    auto answer = sqlite::first_text(db, "PRAGMA " + std::string(pragma));
    if (!answer) return std::unexpected("Failed to run database " + std::string(pragma) + ": " + answer.error().text());
    if (base::ascii_lower(*answer) == "ok") return {};
    return std::unexpected("Database " + std::string(pragma) + " failed: " + *answer);
}

// Every SQLite database file starts with these 16 bytes in a 100-byte header.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::uint64_t kSqliteHeaderBytes = 100;

// Only the header is read, so a large file that is no database is refused
// at once; a FIFO, device or link is refused before any read.
base::Status check_header(const fs::path& path, const fs::path& shown) {
    file::RegularFileReadOptions options;
    options.refuse_final_link = true;
    options.max_bytes = kSqliteHeaderBytes;
    options.keep_prefix = true;
    auto head = file::read_regular_file(path, options);
    if (!head) return std::unexpected(path_text(shown) + ": " + head.error().text());
    if (head->empty()) return std::unexpected("Database file is empty: " + path_text(shown));
    if (head->size() < kSqliteHeaderBytes || !head->starts_with(kSqliteMagic))
        return std::unexpected("Not a SQLite database: " + path_text(shown));
    return {};
}

// The checks after the header: `path` is opened read-only.
base::Status check_contents(const fs::path& path, const fs::path& shown) {
    auto db = open_for_validation(path, shown);
    RETURN_IF_ERROR(db);
    RETURN_IF_ERROR(run_check(*db, "integrity_check"));
    auto tables = sqlite::first_integer(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                        std::string_view("projects"));
    if (!tables) return std::unexpected("Failed to read the database's tables: " + tables.error().text());
    if (*tables == 0) return std::unexpected("The database holds no projects table: " + path_text(shown));
    return check_core_schema(*db, path_text(shown));
}

}  // namespace

base::Status run_database_quick_check(const fs::path& path) {
    auto db = open_for_validation(path, path);
    RETURN_IF_ERROR(db);
    return run_check(*db, "quick_check");
}

base::Status run_database_integrity_check(const fs::path& path) {
    auto db = open_for_validation(path, path);
    RETURN_IF_ERROR(db);
    return run_check(*db, "integrity_check");
}

base::Status check_storage_database(const fs::path& path) {
    RETURN_IF_ERROR(check_header(path, path));
    return check_contents(path, path);
}

CheckedDatabaseCopy::CheckedDatabaseCopy(fs::path path, file::FileDescriptor lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

CheckedDatabaseCopy::CheckedDatabaseCopy(CheckedDatabaseCopy&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), lock_(std::move(other.lock_)) {}

CheckedDatabaseCopy::~CheckedDatabaseCopy() {
    if (path_.empty()) return;
    // Removed while the lock is held, so no clearer judges it meanwhile.
    (void)remove_database_companions(path_);
    (void)file::remove_file_if_exists(path_);
}

namespace {

// Copies the regular file `from` (no link) into the new file `to_fd`.
base::Status copy_regular_file(const fs::path& from, int to_fd) {
    file::RegularFileReadOptions options;
    options.refuse_final_link = true;
    auto source = file::open_regular_file(from, options);
    if (!source) return std::unexpected(path_text(from) + ": " + source.error().text());
    if (auto copied = file::copy_descriptor(source->fd.get(), to_fd); !copied)
        return std::unexpected("Failed to copy " + path_text(from) + ": " + copied.error().text());
    return {};
}

// The magic that starts a rollback journal's header; a journal whose
// transaction spanned several databases ends with the name of their
// "super-journal", its length, a checksum and this magic again.
constexpr std::array<unsigned char, 8> kJournalMagic{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::size_t kSuperJournalTrailer = 16;

// SQLite reads a super-journal that a leftover journal names and then
// deletes it: a journal beside a backup could name any of the user's files.
// The app never writes one (it attaches no database), so one is refused
// before SQLite reads the journal.
base::Status refuse_super_journal(const fs::path& journal, const fs::path& shown) {
    auto opened = file::open_regular_file(journal);
    if (!opened) return std::unexpected(path_text(shown) + ": " + opened.error().text());
    if (opened->size < kSuperJournalTrailer) return {};
    std::array<unsigned char, kSuperJournalTrailer> trailer{};
    const auto offset = static_cast<off_t>(opened->size - kSuperJournalTrailer);
    if (::pread(opened->fd.get(), trailer.data(), trailer.size(), offset) != static_cast<ssize_t>(trailer.size()))
        return std::unexpected("Failed to read " + path_text(shown) + ": " + base::os_error_text(errno));
    const bool magic = std::equal(kJournalMagic.begin(), kJournalMagic.end(), trailer.begin() + 8);
    const bool named = trailer[0] != 0 || trailer[1] != 0 || trailer[2] != 0 || trailer[3] != 0;
    if (magic && named)
        return std::unexpected("The journal " + path_text(shown) +
                               " names another file for SQLite to delete (a super-journal); it is refused");
    return {};
}

// Folds a write-ahead log or a leftover journal into the copy, so that the
// copy is one file that holds every committed row.
base::Status fold_into_one_file(const fs::path& copy, const fs::path& shown) {
    {
        auto db = open_raw(copy, SQLITE_OPEN_READWRITE);
        if (!db) return std::unexpected("Failed to open " + path_text(shown) + ": " + db.error());
        auto mode = sqlite::first_text(*db, "PRAGMA journal_mode=DELETE");
        if (!mode) return std::unexpected("Failed to read " + path_text(shown) + ": " + mode.error().text());
        if (base::ascii_lower(*mode) != "delete")
            return std::unexpected("Failed to fold the write-ahead log of " + path_text(shown) +
                                   " into it (journal mode " + *mode + ")");
    }
    fs::path wal = copy;
    wal += "-wal";
    if (file::entry_exists(wal))
        return std::unexpected("Failed to fold the write-ahead log of " + path_text(shown) + " into it");
    return remove_database_companions(copy);
}

}  // namespace

base::Result<CheckedDatabaseCopy> make_checked_database_copy(const fs::path& source, const fs::path& folder) {
    if (!file::entry_exists(source)) return std::unexpected("Database file does not exist: " + path_text(source));
    auto temp = file::create_writer_temporary(folder / "restore.db", 0600);
    if (!temp) return std::unexpected("Failed to create a private copy of the database: " + temp.error().text());
    CheckedDatabaseCopy copy(folder / temp->name, std::move(temp->lock));
    RETURN_IF_ERROR(copy_regular_file(source, temp->file.get()));
    if (auto closed = temp->file.close(); !closed)
        return std::unexpected("Failed to copy " + path_text(source) + ": " + closed.error().text());
    // A backup with its header alone would have SQLite write a new database
    // below: the header is judged before SQLite opens the copy.
    RETURN_IF_ERROR(check_header(copy.path(), source));
    for (const char* suffix : {"-wal", "-journal"}) {
        fs::path side = source;
        side += suffix;
        if (!file::entry_exists(side)) continue;
        fs::path side_copy = copy.path();
        side_copy += suffix;
        auto created = file::create_exclusive_file(side_copy, 0600);
        if (!created)
            return std::unexpected("Failed to create a private copy of the database: " + created.error().text());
        RETURN_IF_ERROR(copy_regular_file(side, created->get()));
        if (auto closed = created->close(); !closed)
            return std::unexpected("Failed to copy " + path_text(side) + ": " + closed.error().text());
        if (std::string_view(suffix) == "-journal") RETURN_IF_ERROR(refuse_super_journal(side_copy, side));
    }
    fs::path shm = source;
    shm += "-shm";
    if (file::entry_exists(shm)) {
        // Not copied (SQLite rebuilds the index from the log), but a FIFO or
        // link there is no database's file.
        file::RegularFileReadOptions options;
        options.refuse_final_link = true;
        if (auto opened = file::open_regular_file(shm, options); !opened)
            return std::unexpected(path_text(shm) + ": " + opened.error().text());
    }
    RETURN_IF_ERROR(fold_into_one_file(copy.path(), source));
    RETURN_IF_ERROR(check_contents(copy.path(), source));
    return copy;
}

}  // namespace quorvane::storage
