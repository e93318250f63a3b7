#include "project/graph_snapshot.hpp"

#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_tables.hpp"
#include "project/media_fields.hpp"
#include "project/media_guard.hpp"
#include "project/record_media.hpp"
#include "sqlite/statements.hpp"
#include "project/writer_gate.hpp"

namespace quorvane::project {

std::expected<ProjectGraphWriteResult, std::string> upsert_graph_snapshot_transaction(
    const shell::AppHandle& app, ProjectRecord record, const std::optional<std::string>& window_label) {
    if (auto prepared = prepare_project_record_write(app, record, window_label); !prepared)
        return std::unexpected(std::move(prepared.error()));
    const StorageUris uris(app);
    ProjectRecord stored = record;
    if (auto external = externalize_project_record_media(uris, stored); !external)
        return std::unexpected(std::move(external.error()));

    auto db = open_project_database(app);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto guarded = guard_project_media_overwrite(app, *db, record); !guarded)
        return std::unexpected(std::move(guarded.error()));

    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to begin graph snapshot transaction: ", transaction.error());
    if (auto upserted = upsert_project_row(*db, stored); !upserted) return std::unexpected(std::move(upserted.error()));
    if (auto replaced = replace_project_graph_tables(uris, *db, stored, record.updated_at); !replaced)
        return std::unexpected(std::move(replaced.error()));
    auto revision = read_graph_revision_for_snapshot(*db, record.id);
    if (!revision) return fail_with("Failed to read graph revision: ", revision.error());
    auto node_count = count_project_graph_nodes(*db, record.id);
    if (!node_count) return std::unexpected(std::move(node_count.error()));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit graph snapshot transaction: ", committed.error());
    return ProjectGraphWriteResult{record.id, *revision, *node_count};
}

}  // namespace quorvane::project
