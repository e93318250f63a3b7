#pragma once
// The one way maintenance work opens a database file (WAL, 3 s busy
// timeout) and the one way a database file is copied: SQLite's online backup,
// never a file copy, so a copy is one self-contained file even in WAL mode.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "file/file_descriptor.hpp"
#include "file/tree_removal.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::storage {

[[nodiscard]] base::Result<sqlite::Database> open_maintenance_connection(const std::filesystem::path& path);
[[nodiscard]] base::Status apply_maintenance_pragmas(sqlite::Database& db);

// Deletes path + "-journal", "-wal", "-shm"; the first failure is returned.
[[nodiscard]] base::Status remove_database_companions(const std::filesystem::path& path);
// The same for the database `name` of the open folder `folder_fd`, which
// `path` names in messages.
[[nodiscard]] base::Status remove_database_companions_at(int folder_fd, const std::string& name,
                                                         const std::filesystem::path& path);

// Moves a database file to the trash whole: with its "-wal", "-shm" and
// "-journal" when any is there (together in one folder, so its latest rows
// come back with it); nothing when the file is missing.
[[nodiscard]] base::Status move_database_to_recycle_bin(const std::filesystem::path& path);
// The same for the database `name` of the open folder `folder_fd`: every
// step (the set's folder, the renames, the trash) goes through that folder.
[[nodiscard]] base::Status move_database_to_recycle_bin_at(int folder_fd, const std::string& name,
                                                           const std::filesystem::path& path);

// Copies the source database into the destination, which is cleared first:
// deleted when replace_existing, else moved to the trash whole. A missing source is
// no error and copies nothing.
[[nodiscard]] base::Status copy_sqlite_database(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, bool replace_existing);
// The same into the entry `name` of the open folder `folder_fd` (`shown`
// names it in messages), reached through that folder alone; the source must
// exist. The new database file is made by this copy, before SQLite writes a
// byte: `made` is its identity from then on, also when the copy fails later,
// so that a caller removes only that file.
[[nodiscard]] base::Status copy_sqlite_database_into_folder(const std::filesystem::path& source, int folder_fd,
                                                            const std::string& name, const std::filesystem::path& shown,
                                                            bool replace_existing,
                                                            std::optional<file::EntryIdentity>& made);
// Copies into a destination file that the caller has just created (empty) and
// owns; nothing is removed first.
[[nodiscard]] base::Status copy_sqlite_database_into_new_file(const std::filesystem::path& source,
                                                              const std::filesystem::path& destination);

// Overwrites the live database with the source's content through the online
// backup (the source, a private copy, rebuilt first at the live database's
// page size when it differs) and then checkpoints, so connections that other code holds on the
// live database stay valid and its -wal/-shm files are never pulled away.
// A failure leaves the live database's content as it was.
[[nodiscard]] base::Status restore_sqlite_database(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

// How many times this process has put other content in place of this
// database file's (a restore, a copy onto it, a switch of the storage root
// to its folder). Setup that an open did once for a file holds only while
// this count is unchanged. Counted per file, so a copy into a move's target
// leaves the files still in use settled.
std::uint64_t database_replacement_count(const std::filesystem::path& database);
// Called after such a replacement, also a failed one, which may have left
// part of it behind.
void note_database_replaced(const std::filesystem::path& database);
// A database file by its folder's real path and its name (not by inode:
// SQLite creates the file on its first write, so the first opens of a new
// file would otherwise key it two ways).
std::string database_file_key(const std::filesystem::path& database);

// PRAGMA quick_check on a read-only connection; the error says what is wrong.
[[nodiscard]] base::Status run_database_quick_check(const std::filesystem::path& path);
// PRAGMA integrity_check likewise: also every index against its table.
[[nodiscard]] base::Status run_database_integrity_check(const std::filesystem::path& path);

// What a restore asks of a backup, and an adoption of the folder's
// database, before anything is replaced or switched: a regular file that is
// no link, SQLite's header, integrity_check ok, a projects table, and a
// schema that is the app's own (see check_core_schema). An empty backup (a crash or a full disk while it was
// written) would otherwise replace the projects with nothing.
[[nodiscard]] base::Status check_storage_database(const std::filesystem::path& path);

// A private copy of a database file (with its "-wal" and "-journal" when
// present) in a locked temporary, folded into one self-contained file and
// checked as check_storage_database checks: a restore installs this very
// copy, so nothing done to the original afterwards changes what is
// installed. Removed, side files too, when dropped.
class CheckedDatabaseCopy {
public:
    CheckedDatabaseCopy(CheckedDatabaseCopy&&) noexcept;
    CheckedDatabaseCopy& operator=(CheckedDatabaseCopy&&) = delete;
    CheckedDatabaseCopy(const CheckedDatabaseCopy&) = delete;
    CheckedDatabaseCopy& operator=(const CheckedDatabaseCopy&) = delete;
    ~CheckedDatabaseCopy();
    const std::filesystem::path& path() const { return path_; }

private:
    friend base::Result<CheckedDatabaseCopy> make_checked_database_copy(const std::filesystem::path&,
                                                                        const std::filesystem::path&);
    CheckedDatabaseCopy(std::filesystem::path path, file::FileDescriptor lock);
    std::filesystem::path path_;
    file::FileDescriptor lock_;
};

// Copies `source` into a temporary in `folder` and checks the copy; errors
// name `source`.
[[nodiscard]] base::Result<CheckedDatabaseCopy> make_checked_database_copy(const std::filesystem::path& source,
                                                                           const std::filesystem::path& folder);

}  // namespace quorvane::storage
