#include "relocation/media_normalization.hpp"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "project/graph_refs.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_tables.hpp"
#include "project/media_fields.hpp"
#include "project/record_media.hpp"
#include "project/refs.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "relocation/media_path_rows.hpp"
#include "sqlite/statements.hpp"
#include "storage/references.hpp"
#include "video/mvdance/tasks/task_storage_moves.hpp"

namespace quorvane::relocation {

using sqlite::Database;
using sqlite::DbResult;
using sqlite::RowReader;
using sqlite::Statement;

namespace {

struct ProjectRow {
    std::string id;
    std::int64_t persistence_version = 0;
    std::string nodes_json;
    std::string history_json;
};

struct JimengRow {
    std::string job_id;
    std::string payload_json;
};

struct GraphSource {
    std::string kind;
    std::string id;
    std::string json;
};

// A row whose stored JSON does not parse costs only its own project (or
// item): both stages skip it, commit the rest and say so once per pass, and
// reading that project answers the parse error itself.
class DamagedRows {
public:
    void skip(std::string_view what, std::string_view id, std::string_view cause) {
        if (!warned_.insert(std::string(what) + '\n' + std::string(id)).second) return;
        log::warn(project::kProjectLogTarget, "{} {} skipped by stored media normalization: {}", what, id, cause);
    }

private:
    std::set<std::string> warned_;
};

// Every row update below names the values it was computed from: a row that
// another connection changed after it was read is left for the next pass
// instead of being overwritten with what this pass read.
constexpr std::string_view kProjectUpdate =
    "UPDATE projects SET nodes_json = ?1, history_json = ?2 WHERE id = ?3 AND nodes_json = ?4 AND history_json = ?5";
constexpr std::string_view kAssetUpdate =
    "UPDATE asset_items SET source_path = ?2, preview_path = ?3, image_path = ?2, "
    "preview_image_path = COALESCE(?3, '') WHERE id = ?1 "
    "AND COALESCE(NULLIF(TRIM(source_path), ''), image_path) IS ?4 "
    "AND NULLIF(TRIM(COALESCE(preview_path, preview_image_path, '')), '') IS ?5";
constexpr std::string_view kHistoryUpdate =
    "UPDATE generation_history_items SET source_path = ?2, preview_path = ?3, snapshot_json = ?4 WHERE id = ?1 "
    "AND source_path IS ?5 AND preview_path IS ?6 AND snapshot_json IS ?7";
constexpr std::string_view kJimengUpdate =
    "UPDATE jimeng_video_queue_jobs SET payload_json = ?2 WHERE job_id = ?1 AND payload_json = ?3";
constexpr std::string_view kProjectUnchanged =
    "SELECT COUNT(*) FROM projects WHERE id = ?1 AND persistence_version = ?2 AND nodes_json = ?3 AND "
    "history_json = ?4";
constexpr std::string_view kGraphSources =
    "SELECT 'node', node_id, node_json FROM project_nodes WHERE project_id = ?1 UNION ALL "
    "SELECT 'edge', edge_id, edge_json FROM project_edges WHERE project_id = ?1 UNION ALL "
    "SELECT 'history', timeline || ':' || step_index, snapshot_json FROM project_history_steps WHERE project_id = ?1";

DbResult<ProjectRow> read_project_row(const Statement& row) {
    ProjectRow out;
    RETURN_IF_ERROR(RowReader(row)
                        .text(0, out.id)
                        .integer(1, out.persistence_version)
                        .text(2, out.nodes_json)
                        .text(3, out.history_json)
                        .finish());
    return out;
}

base::Result<std::vector<ProjectRow>> read_projects(Database& db, const sqlite::QueryTexts& texts) {
    return sqlite::read_all_rows<ProjectRow>(
        db, "SELECT id, persistence_version, nodes_json, history_json FROM projects", texts, read_project_row);
}

base::Result<std::vector<HistoryPathsRow>> read_history_rows(Database& db) {
    auto exists = project::sqlite_table_exists(db, "generation_history_items");
    RETURN_IF_ERROR(exists);
    if (!*exists) return std::vector<HistoryPathsRow>{};
    auto columns = project::list_table_columns(db, "generation_history_items");
    RETURN_IF_ERROR(columns);
    for (const char* column : {"source_path", "preview_path", "snapshot_json"}) {
        if (!columns->contains(column)) return std::vector<HistoryPathsRow>{};
    }
    return sqlite::read_all_rows<HistoryPathsRow>(
        db, "SELECT id, source_path, preview_path, snapshot_json FROM generation_history_items",
        {"Failed to prepare generation history URI normalization query: ",
         "Failed to query generation history for URI normalization: ",
         "Failed to read generation history URI normalization row: "},
        read_history_paths_row);
}

base::Result<std::vector<JimengRow>> read_jimeng_rows(Database& db) {
    auto exists = project::sqlite_table_exists(db, "jimeng_video_queue_jobs");
    RETURN_IF_ERROR(exists);
    if (!*exists) return std::vector<JimengRow>{};
    return sqlite::read_all_rows<JimengRow>(
        db, "SELECT job_id, payload_json FROM jimeng_video_queue_jobs",
        {"Failed to prepare Jimeng URI normalization query: ", "Failed to query Jimeng queue for URI normalization: ",
         "Failed to read Jimeng URI normalization row: "},
        [](const Statement& row) -> DbResult<JimengRow> {
            JimengRow out;
            RETURN_IF_ERROR(RowReader(row).text(0, out.job_id).text(1, out.payload_json).finish());
            return out;
        });
}

std::optional<std::string> convert_optional(const project::StorageUris& uris, const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return uris.to_storage(*path);
}

std::optional<std::string> convert_optional_local(const project::StorageUris& uris,
                                                  const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return uris.to_local(*path);
}

// Runs an update with the values bound to ?1..?n; true when it changed the row.
template <class... Values>
base::Result<bool> run_update(Database& db, std::string_view sql, std::string_view prefix, const Values&... values) {
    RETURN_IF_ERROR(sqlite::run_statement(db, sql, prefix, values...));
    return db.changes() == 1;
}

base::Result<bool> project_unchanged(Database& db, const ProjectRow& row) {
    auto found =
        sqlite::first_integer(db, kProjectUnchanged, row.id, row.persistence_version, row.nodes_json, row.history_json);
    if (!found) return sqlite::fail_with("Failed to read project media ref rebuild row: ", found.error());
    return *found > 0;
}

// The parse error of the first graph source that is not JSON.
std::optional<std::string> unreadable_graph_source(const std::vector<GraphSource>& sources) {
    for (const auto& source : sources) {
        auto document = codec::parse_json(source.json);
        if (!document)
            return "Failed to parse graph json for refs: " + source.kind + " " + source.id + ": " +
                   document.error().text();
    }
    return std::nullopt;
}

// The graph sync of a version-1 project also reads its stored edges list.
base::Result<std::optional<std::string>> unreadable_edges(Database& db, std::string_view project_id) {
    auto stored = project::read_project_edges_json_for_sync(db, project_id);
    if (!stored) return sqlite::fail_with("Failed to read project edges for graph sync: ", stored.error());
    auto edges = codec::from_text<std::vector<codec::Json>>(*stored);
    if (!edges) return std::optional("Failed to parse project edges for graph migration: " + edges.error().text());
    return std::nullopt;
}

base::Status rebuild_media_refs(const shell::AppHandle& app, Database& db, DamagedRows& damaged);

// Every row the pass may rewrite, read before its transaction starts.
struct NormalizationRows {
    std::vector<ProjectRow> projects;
    std::vector<AssetPathsRow> assets;
    std::vector<HistoryPathsRow> history;
    std::vector<JimengRow> jimeng;
};

base::Result<NormalizationRows> read_normalization_rows(Database& db) {
    NormalizationRows rows;
    ASSIGN_OR_RETURN(rows.projects, read_projects(db, {"Failed to prepare project URI normalization query: ",
                                                       "Failed to query projects for URI normalization: ",
                                                       "Failed to read project URI normalization row: "}));
    ASSIGN_OR_RETURN(rows.assets,
                     sqlite::read_all_rows<AssetPathsRow>(db, kAssetPathsQuery,
                                                          {"Failed to prepare asset URI normalization query: ",
                                                           "Failed to query assets for URI normalization: ",
                                                           "Failed to read asset URI normalization row: "},
                                                          read_asset_paths_row));
    ASSIGN_OR_RETURN(rows.history, read_history_rows(db));
    ASSIGN_OR_RETURN(rows.jimeng, read_jimeng_rows(db));
    return rows;
}

// What each table's step of the pass works with, inside its transaction.
struct NormalizationPass {
    const shell::AppHandle& app;
    Database& db;
    const project::StorageUris& uris;
    DamagedRows& damaged;
};

// Each step answers how many rows it rewrote; a row changed since it was
// read is left for a later pass.
base::Result<std::int64_t> normalize_project_rows(const NormalizationPass& pass, const std::vector<ProjectRow>& rows) {
    std::int64_t rewritten_rows = 0;
    for (const auto& row : rows) {
        // The conversion fails only on texts that do not parse.
        auto rewritten = project::rewrite_record_media_to_storage_uris(pass.uris, row.nodes_json, row.history_json);
        if (!rewritten) {
            pass.damaged.skip("project", row.id, rewritten.error());
            continue;
        }
        if (!*rewritten) continue;
        const auto& [nodes_json, history_json] = **rewritten;
        ASSIGN_OR_RETURN(const bool updated, run_update(pass.db, kProjectUpdate,
                                                        "Failed to update normalized project media refs: ", nodes_json,
                                                        history_json, row.id, row.nodes_json, row.history_json));
        if (!updated) {
            log::warn(project::kProjectLogTarget, "project {} changed during media normalization; left for later",
                      row.id);
            continue;
        }
        if (row.persistence_version < 2) {
            RETURN_IF_ERROR(project::sync_project_graph_from_json(pass.uris, pass.db, row.id, row.nodes_json,
                                                                  std::nullopt, row.history_json,
                                                                  project::current_time_millis()));
        }
        ++rewritten_rows;
    }
    return rewritten_rows;
}

base::Result<std::int64_t> normalize_asset_rows(const NormalizationPass& pass, const std::vector<AssetPathsRow>& rows) {
    std::int64_t rewritten_rows = 0;
    for (const auto& row : rows) {
        const std::string source = pass.uris.to_storage(row.source_path);
        const auto preview = convert_optional(pass.uris, row.preview_path);
        if (source == row.source_path && preview == row.preview_path) continue;
        ASSIGN_OR_RETURN(const bool updated,
                         run_update(pass.db, kAssetUpdate, "Failed to update normalized asset media refs: ", row.id,
                                    source, preview, row.source_path, row.preview_path));
        if (!updated) continue;
        RETURN_IF_ERROR(project::replace_asset_image_refs(pass.db, row.id, row.source_path, row.preview_path));
        ++rewritten_rows;
    }
    return rewritten_rows;
}

base::Result<std::int64_t> normalize_history_rows(const NormalizationPass& pass,
                                                  const std::vector<HistoryPathsRow>& rows) {
    std::int64_t rewritten_rows = 0;
    for (const auto& row : rows) {
        const std::string source = pass.uris.to_storage(row.source_path);
        const auto preview = convert_optional(pass.uris, row.preview_path);
        auto snapshot = storage::externalize_media_refs_json_text(pass.app, row.snapshot_json);
        if (!snapshot) {
            pass.damaged.skip("generation history item", row.id, snapshot.error());
            continue;
        }
        const std::string snapshot_json = snapshot->value_or(row.snapshot_json);
        if (source == row.source_path && preview == row.preview_path && snapshot_json == row.snapshot_json) continue;
        ASSIGN_OR_RETURN(
            const bool updated,
            run_update(pass.db, kHistoryUpdate, "Failed to update normalized generation history refs: ", row.id, source,
                       preview, snapshot_json, row.source_path, row.preview_path, row.snapshot_json));
        if (updated) ++rewritten_rows;
    }
    return rewritten_rows;
}

base::Result<std::int64_t> normalize_jimeng_rows(const NormalizationPass& pass, const std::vector<JimengRow>& rows) {
    std::int64_t rewritten_rows = 0;
    for (const auto& row : rows) {
        auto payload = storage::externalize_media_refs_json_text(pass.app, row.payload_json);
        if (!payload) {
            pass.damaged.skip("Jimeng queue job", row.job_id, payload.error());
            continue;
        }
        if (!*payload) continue;
        ASSIGN_OR_RETURN(const bool updated, run_update(pass.db, kJimengUpdate,
                                                        "Failed to update normalized Jimeng queue refs: ", row.job_id,
                                                        **payload, row.payload_json));
        if (updated) ++rewritten_rows;
    }
    return rewritten_rows;
}

}  // namespace

bool StorageMediaMigrationStats::any() const {
    return project_payloads_rewritten != 0 || asset_items_rewritten != 0 || generation_history_items_rewritten != 0 ||
           jimeng_queue_jobs_rewritten != 0;
}

std::string StorageMediaMigrationStats::debug_form() const {
    return fmt::format(
        "StorageMediaMigrationStats {{ project_payloads_rewritten: {}, asset_items_rewritten: {}, "
        "generation_history_items_rewritten: {}, jimeng_queue_jobs_rewritten: {} }}",
        project_payloads_rewritten, asset_items_rewritten, generation_history_items_rewritten,
        jimeng_queue_jobs_rewritten);
}

base::Result<StorageMediaMigrationStats> normalize_stored_media_uris(const shell::AppHandle& app, Database& db) {
    RETURN_IF_ERROR(project::init_project_database_schema(db));
    ASSIGN_OR_RETURN(const auto rows, read_normalization_rows(db));

    const project::StorageUris uris(app);
    StorageMediaMigrationStats stats;
    DamagedRows damaged;
    const NormalizationPass pass{app, db, uris, damaged};
    auto transaction = project::begin_write(db);
    if (!transaction) return sqlite::fail_with("Failed to begin URI normalization transaction: ", transaction.error());
    RETURN_IF_ERROR(video::mvdance::rebuild_mvdance_task_media_refs(db, app));
    ASSIGN_OR_RETURN(stats.project_payloads_rewritten, normalize_project_rows(pass, rows.projects));
    ASSIGN_OR_RETURN(stats.asset_items_rewritten, normalize_asset_rows(pass, rows.assets));
    ASSIGN_OR_RETURN(stats.generation_history_items_rewritten, normalize_history_rows(pass, rows.history));
    ASSIGN_OR_RETURN(stats.jimeng_queue_jobs_rewritten, normalize_jimeng_rows(pass, rows.jimeng));
    if (auto committed = transaction->commit(); !committed)
        return sqlite::fail_with("Failed to commit URI normalization transaction: ", committed.error());
    RETURN_IF_ERROR(rebuild_media_refs(app, db, damaged));
    return stats;
}

base::Status normalize_stored_media_uris_on_open(const shell::AppHandle& app, Database& db) {
    ASSIGN_OR_RETURN(const auto stats, normalize_stored_media_uris(app, db));
    if (stats.any()) log::info(project::kProjectLogTarget, "normalized storage media refs: {}", stats.debug_form());
    return {};
}

base::Status rebuild_all_media_refs(const shell::AppHandle& app, Database& db) {
    DamagedRows damaged;
    return rebuild_media_refs(app, db, damaged);
}

namespace {

base::Status rebuild_media_refs(const shell::AppHandle& app, Database& db, DamagedRows& damaged) {
    RETURN_IF_ERROR(project::init_project_database_schema(db));
    auto projects = read_projects(
        db, {"Failed to prepare project media ref rebuild query: ", "Failed to query projects for media ref rebuild: ",
             "Failed to read project media ref rebuild row: "});
    RETURN_IF_ERROR(projects);
    auto assets = sqlite::read_all_rows<AssetPathsRow>(
        db, kAssetPathsQuery,
        {"Failed to prepare asset media ref rebuild query: ", "Failed to query assets for media ref rebuild: ",
         "Failed to read asset media ref rebuild row: "},
        read_asset_paths_row);
    RETURN_IF_ERROR(assets);

    const project::StorageUris uris(app);
    auto transaction = project::begin_write(db);
    if (!transaction) return sqlite::fail_with("Failed to begin media ref rebuild transaction: ", transaction.error());
    for (const auto& row : *projects) {
        if (row.persistence_version >= 2) {
            auto sources = sqlite::read_all_rows<GraphSource>(
                db, kGraphSources,
                {"Failed to prepare project graph ref rebuild: ", "Failed to query project graph refs: ",
                 "Failed to read project graph refs: "},
                [](const Statement& s) -> DbResult<GraphSource> {
                    GraphSource out;
                    RETURN_IF_ERROR(RowReader(s).text(0, out.kind).text(1, out.id).text(2, out.json).finish());
                    return out;
                },
                row.id);
            RETURN_IF_ERROR(sources);
            // Checked before anything is cleared, so a damaged project keeps
            // the reference rows it had.
            if (auto cause = unreadable_graph_source(*sources)) {
                damaged.skip("project", row.id, *cause);
                continue;
            }
            RETURN_IF_ERROR(run_update(db, "DELETE FROM project_image_ref_sources WHERE project_id = ?1",
                                       "Failed to clear project graph image ref sources: ", row.id));
            RETURN_IF_ERROR(run_update(db, "DELETE FROM project_asset_ref_sources WHERE project_id = ?1",
                                       "Failed to clear project graph asset ref sources: ", row.id));
            for (const auto& source : *sources) {
                RETURN_IF_ERROR(
                    project::collect_graph_media_refs(uris, db, row.id, source.kind, source.id, source.json));
            }
            RETURN_IF_ERROR(project::rebuild_project_ref_tables(db, row.id));
            continue;
        }
        // The graph tables are built from what was read; a project that was
        // saved meanwhile keeps what its writer stored.
        auto unchanged = project_unchanged(db, row);
        RETURN_IF_ERROR(unchanged);
        if (!*unchanged) continue;
        auto local = project::rewrite_record_media_to_local_paths(uris, row.nodes_json, row.history_json);
        if (!local) {
            damaged.skip("project", row.id, local.error());
            continue;
        }
        auto edges = unreadable_edges(db, row.id);
        RETURN_IF_ERROR(edges);
        if (*edges) {
            damaged.skip("project", row.id, **edges);
            continue;
        }
        const std::string& nodes_json = *local ? (*local)->first : row.nodes_json;
        const std::string& history_json = *local ? (*local)->second : row.history_json;
        RETURN_IF_ERROR(project::sync_project_graph_from_json(uris, db, row.id, nodes_json, std::nullopt, history_json,
                                                              project::current_time_millis()));
    }
    for (const auto& row : *assets) {
        RETURN_IF_ERROR(project::replace_asset_image_refs(db, row.id, uris.to_local(row.source_path),
                                                          convert_optional_local(uris, row.preview_path)));
    }
    if (auto committed = transaction->commit(); !committed)
        return sqlite::fail_with("Failed to commit media ref rebuild transaction: ", committed.error());
    return {};
}

}  // namespace

}  // namespace quorvane::relocation
