#pragma once
// Video task records across moves of the storage root: their media paths
// follow the root (or become storage references), and leases and pending
// submissions are settled, since no operation of the old location can finish
// its write. Each runs in the media write savepoint inside the caller's
// transaction and answers how many records it rewrote.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

namespace storage_move_failure {
inline constexpr std::string_view kPrepareRows = "Failed to inspect MVDance task media";
inline constexpr std::string_view kQueryRows = "Failed to query MVDance task media";
inline constexpr std::string_view kReadRow = "Failed to read MVDance task media";
inline constexpr std::string_view kDecode = "Failed to decode MVDance task media";
inline constexpr std::string_view kRevisionOverflow = "MVDance task revision overflow";
inline constexpr std::string_view kEncode = "Failed to encode MVDance task media";
inline constexpr std::string_view kRewrite = "Failed to rewrite MVDance task media";
inline constexpr std::string_view kChanged = "MVDance task changed during media migration";
inline constexpr std::string_view kPrepareLeases = "Failed to inspect MVDance migration leases";
inline constexpr std::string_view kQueryLeases = "Failed to query MVDance migration leases";
inline constexpr std::string_view kReadLease = "Failed to read MVDance migration leases";
}  // namespace storage_move_failure

struct MvdanceTaskRow {
    std::string attempt_id;
    std::string record_json;
    std::int64_t revision = 0;
};

[[nodiscard]] base::Result<std::vector<MvdanceTaskRow>> load_all_mvdance_task_rows(sqlite::Database& db);

// Media paths under the old root re-rooted under the new one.
[[nodiscard]] base::Result<std::uint64_t> write_mvdance_task_media_refs(sqlite::Database& db,
                                                                        const std::filesystem::path& old_root,
                                                                        const std::filesystem::path& new_root);
// Media paths under the current root turned into storage references.
[[nodiscard]] base::Result<std::uint64_t> rebuild_mvdance_task_media_refs(sqlite::Database& db,
                                                                          const shell::AppHandle& app);
// Every lease dropped; every submission in flight marked of unknown outcome.
[[nodiscard]] base::Result<std::uint64_t> migrate_mvdance_storage_leases(sqlite::Database& db, std::int64_t now);

}  // namespace quorvane::video::mvdance
