#pragma once
// The guard before a whole-record write: a write that keeps (most of) the
// nodes while (nearly) all media references disappear is refused, and a
// safety backup of the database is taken.
#include <cstdint>
#include <expected>
#include <string>

#include "base/result.hpp"
#include "project/record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

inline constexpr std::size_t kMediaGuardMinimumReferences = 8;

// Whether the counts allow the write (no database, no backup).
bool media_overwrite_allowed(std::uint64_t stored_references, std::uint64_t new_references, std::int64_t stored_nodes,
                             std::int64_t new_nodes);

// Reads the stored row through the caller's connection, outside any
// transaction. Errors: "Failed to read existing project media snapshot: " +
// the cause, or the refusal "Blocked suspicious project media overwrite ...".
[[nodiscard]] base::Status guard_project_media_overwrite(const shell::AppHandle& app, sqlite::Database& db,
                                                         const ProjectRecord& record);

}  // namespace quorvane::project
