#pragma once
// The one way to open a database file whose path came from outside this
// code: a person, a stored setting, a folder being adopted, a backup being
// restored, a legacy project being imported. SQLite opens the file and its
// side files with plain blocking opens, so a FIFO there (a leftover journal
// is opened read-only) would hold the caller for ever, and a link would send
// the writes elsewhere. Both are refused before SQLite sees the path.
#include <filesystem>
#include <string>

#include "sqlite/sqlite.hpp"

namespace quorvane::sqlite {

// The side files SQLite opens beside a database on its own.
inline constexpr const char* kDatabaseSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

// Whether the database and each side file is absent or a regular file that
// is no link; only metadata is read, so nothing can block. The error names
// the first file that is something else.
[[nodiscard]] DbResult<void> check_named_database_files(const std::filesystem::path& path);

// Checks the files as above, then opens with `flags` (SQLITE_OPEN_*) as a
// plain file name, never a URI, and without following a link as the
// database. The folder is resolved first: a storage root below a linked
// folder is the user's choice, only the files themselves must not be links.
[[nodiscard]] DbResult<Database> open_named_database(const std::filesystem::path& path, int flags);

// Read-write, created when missing, no SQLite mutex.
[[nodiscard]] DbResult<Database> open_named_database(const std::filesystem::path& path);

// Opens the database `name` of the folder held open as `folder_fd`, through
// that descriptor: SQLite is handed /proc/self/fd/<folder_fd>/<name>, which
// the kernel resolves through the open folder, and a VFS of ours keeps
// SQLite from resolving that name into a path text of its own, so the file
// and its side files land in the folder that was judged even when its path
// now leads elsewhere. The database and its side files are checked as
// above (absent or regular, no link), from the descriptor. `folder_fd` must
// stay open as long as the connection.
[[nodiscard]] DbResult<Database> open_database_in_folder(int folder_fd, const std::string& name, int flags);

}  // namespace quorvane::sqlite
