/*
 * Compares the stored project with the record about to replace it and refuses the write when media
 * references collapse while the nodes stay. The decision is pure arithmetic on four counts; the
 * guard around it gathers them and, only on refusal, takes a backup and names it in the error.
 */
#include "project/media_guard.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/result.hpp"
#include "project/graph_tables.hpp"
#include "project/refs.hpp"
#include "sqlite/statements.hpp"
#include "storage/backups.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

// Clamps instead of wrapping, so a huge count cannot flip a comparison. The sign of value alone
// picks the limit, which holds only for positive factors such as the 5 and 4 used here.
std::int64_t saturating_multiply(std::int64_t value, std::int64_t factor) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(value, factor, &product)) return product;
    return value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::uint64_t saturating_multiply(std::uint64_t value, std::uint64_t factor) {
    std::uint64_t product = 0;
    if (!__builtin_mul_overflow(value, factor, &product)) return product;
    return std::numeric_limits<std::uint64_t>::max();
}

// A failed backup becomes part of the message rather than an error, so the refusal itself still
// reaches the caller.
std::string safety_backup_note(const shell::AppHandle& app) {
    if (auto claimed = storage::claim_storage_session(app); !claimed)
        return " Safety backup failed: " + claimed.error();
    auto backup = storage::backup_database_file(app, storage::kBackupKindPrePersist);
    if (!backup) return " Safety backup failed: " + backup.error();
    return " A safety backup was created: " + backup->id;
}

}  // namespace

bool media_overwrite_allowed(std::uint64_t stored_references, std::uint64_t new_references, std::int64_t stored_nodes,
                             std::int64_t new_nodes) {
    if (stored_references < kMediaGuardMinimumReferences) return true;
    // With 10 stored nodes, 7 new ones give 35 < 40 and pass, while 8 give 40 and go on to the
    // reference test.
    if (stored_nodes > 0) {
        // The node count fell by more than a fifth: a real deletion.
        if (saturating_multiply(new_nodes, 5) < saturating_multiply(stored_nodes, 4)) return true;
    } else if (new_nodes <= 0) {
        return true;
    }
    // More than a tenth must remain: of 40 references, 5 pass (50 > 40) and 4 are refused (40 > 40
    // fails).
    return saturating_multiply(new_references, std::uint64_t{10}) > stored_references;
}

base::Status guard_project_media_overwrite(const shell::AppHandle& app, sqlite::Database& db,
                                           const ProjectRecord& record) {
    auto stored = query_project_media_snapshot_row(db, record.id);
    if (!stored) return fail_with("Failed to read existing project media snapshot: ", stored.error());
    // With no stored row there are no references to lose.
    if (!*stored) return {};
    const std::uint64_t stored_references =
        collect_project_image_paths((*stored)->nodes_json, (*stored)->history_json).size();
    const std::uint64_t new_references = collect_project_image_paths(record.nodes_json, record.history_json).size();
    // Node counts are taken as the snapshot and the record state them, not counted from the JSON.
    if (media_overwrite_allowed(stored_references, new_references, (*stored)->node_count, record.node_count)) return {};
    return std::unexpected(fmt::format(
        "Blocked suspicious project media overwrite for project {}: media references would drop from {} to {} while "
        "node count changes from {} to {}.{}",
        record.id, stored_references, new_references, (*stored)->node_count, record.node_count,
        safety_backup_note(app)));
}

}  // namespace quorvane::project
