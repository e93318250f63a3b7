#pragma once
// Carrying one storage root into another: the database and the storage
// folders are copied, and every stored absolute path under the old root is
// rewritten in the copy to the same place under the new root. The old root
// is only read.
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "relocation/move_checks.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::relocation {

// A database file opened the way maintenance work opens one (WAL, 3 s busy
// timeout), as a project connection.
[[nodiscard]] base::Result<sqlite::Database> open_maintenance_database(const std::filesystem::path& path);

// Copies and rewrites, then compares the two roots; the roots are opened by
// their paths here.
[[nodiscard]] base::Result<StorageMigrationValidation> rewrite_storage_paths_in_database(
    const std::filesystem::path& old_root, const std::filesystem::path& target_root);
// The same for roots held open, which the caller judged with
// check_move_roots before writing anything into the target: every step
// reaches the target through its descriptor, and what the move makes there
// is noted in `writes` (also when it fails part way).
[[nodiscard]] base::Result<StorageMigrationValidation> rewrite_storage_paths_in_database(const MoveRoot& source,
                                                                                         const MoveRoot& destination,
                                                                                         MoveWrites& writes);

// The graph tables, generation history and covers, inside the caller's
// transaction. True when any row was written.
[[nodiscard]] base::Result<bool> rewrite_graph_storage_paths(const sqlite::Writer& db,
                                                             const std::filesystem::path& old_root,
                                                             const std::filesystem::path& new_root);

}  // namespace quorvane::relocation
