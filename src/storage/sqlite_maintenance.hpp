#pragma once
// The one way maintenance work opens a database file (WAL, 3 s busy
// timeout) and the one way a database file is copied: SQLite's online backup,
// never a file copy, so a copy is one self-contained file even in WAL mode.
#include <expected>
#include <filesystem>
#include <string>

#include "sqlite/sqlite.hpp"

namespace quorvane::storage {

std::expected<sqlite::Database, std::string> open_maintenance_connection(const std::filesystem::path& path);
std::expected<void, std::string> apply_maintenance_pragmas(sqlite::Database& db);

// Deletes path + "-journal", "-wal", "-shm"; the first failure is returned.
std::expected<void, std::string> remove_database_companions(const std::filesystem::path& path);

// Copies the source database into the destination, which is cleared first:
// deleted when replace_existing, else moved to the trash. A missing source is
// no error and copies nothing.
std::expected<void, std::string> copy_sqlite_database(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      bool replace_existing);
// Copies into a destination file that the caller has just created (empty) and
// owns; nothing is removed first.
std::expected<void, std::string> copy_sqlite_database_into_new_file(const std::filesystem::path& source,
                                                                    const std::filesystem::path& destination);

// Overwrites the live database with the source's content through the online
// backup and then checkpoints, so connections that other code holds on the
// live database stay valid and its -wal/-shm files are never pulled away.
std::expected<void, std::string> restore_sqlite_database(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

// PRAGMA quick_check on a read-only connection; the error says what is wrong.
std::expected<void, std::string> run_database_quick_check(const std::filesystem::path& path);

}  // namespace quorvane::storage
