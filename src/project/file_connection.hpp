#pragma once
// Connections that outlive a single call: which file they were opened on,
// and how to close them once the path may name another file.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

// The file a path names now, by device and inode.
struct DatabaseFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DatabaseFileIdentity&) const = default;
};
std::optional<DatabaseFileIdentity> database_file_identity(const std::filesystem::path& path);

// Closing the last connection checkpoints and deletes "<path>-wal" by name;
// when the path now names another file (the old one was replaced or
// removed), that WAL belongs to the new file, so this close leaves it alone.
void close_connection_of_file(sqlite::Database& db, const std::filesystem::path& path,
                              const DatabaseFileIdentity& opened);

// A connection opened on the storage root is tagged with the root's
// generation (see storage/storage_lease.hpp) read before the root was. One of an older generation is
// opened again, in place, on the root the last switch named, when nothing
// of it is in use (no statement held, no transaction, no temporary tables);
// else the error says the write was refused and why. Connections with no tag
// (opened on a file named some other way) are left as they are. The caller
// holds the storage write lease.
[[nodiscard]] base::Status follow_storage_switch(sqlite::Database& db);

// What an idle connection is kept for: the storage's database as the opener
// opened it last, or the generation jobs' file of the app data folder.
enum class KeptFile : std::uint8_t { Storage, GenerationJobs };

// Keeps an idle connection open on `database_path` for `use` (see
// database.cpp), in place of one kept for it on another file, so that a
// command's close is not the file's last. Best effort.
void keep_database_file_open(KeptFile use, const std::filesystem::path& database_path);

// Closes the idle connections kept on the database files, so that each log
// is folded into its file. For shutdown and tests; the next open keeps one
// again.
void release_kept_database_connection();

}  // namespace quorvane::project
