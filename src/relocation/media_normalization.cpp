#include "relocation/media_normalization.hpp"

#include <array>
#include <optional>
#include <set>
#include <vector>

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
#include "relocation/row_batches.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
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

// Rows are read a batch at a time (see row_batches.hpp), in key order after
// the cursor's key, inside the batch's own write transaction, so a save
// waits for one batch at most.

base::Result<Batch<ProjectRow>> read_projects(Database& db, std::string_view after, const sqlite::QueryTexts& texts) {
    return read_batch<ProjectRow>(
        db, "SELECT id, persistence_version, nodes_json, history_json FROM projects WHERE id > ?1 ORDER BY id", texts,
        read_project_row,
        [](const ProjectRow& row) { return row.id.size() + row.nodes_json.size() + row.history_json.size(); }, after);
}

base::Result<Batch<AssetPathsRow>> read_assets(Database& db, std::string_view after, const sqlite::QueryTexts& texts) {
    static const std::string sql = std::string(kAssetPathsQuery) + " WHERE id > ?1 ORDER BY id";
    return read_batch<AssetPathsRow>(db, sql, texts, read_asset_paths_row, asset_row_bytes, after);
}

// Older databases may lack the table or its path columns: nothing to do then.
base::Result<bool> history_table_has_paths(Database& db) {
    auto exists = project::sqlite_table_exists(db, "generation_history_items");
    RETURN_IF_ERROR(exists);
    if (!*exists) return false;
    auto columns = project::list_table_columns(db, "generation_history_items");
    RETURN_IF_ERROR(columns);
    for (const char* column : {"source_path", "preview_path", "snapshot_json"}) {
        if (!columns->contains(column)) return false;
    }
    return true;
}

base::Result<Batch<HistoryPathsRow>> read_history_rows(Database& db, std::string_view after) {
    ASSIGN_OR_RETURN(const bool readable, history_table_has_paths(db));
    if (!readable) return Batch<HistoryPathsRow>{};
    return read_batch<HistoryPathsRow>(
        db,
        "SELECT id, source_path, preview_path, snapshot_json FROM generation_history_items WHERE id > ?1 ORDER BY id",
        {"Failed to prepare generation history URI normalization query: ",
         "Failed to query generation history for URI normalization: ",
         "Failed to read generation history URI normalization row: "},
        read_history_paths_row, history_row_bytes, after);
}

base::Result<Batch<JimengRow>> read_jimeng_rows(Database& db, std::string_view after) {
    auto exists = project::sqlite_table_exists(db, "jimeng_video_queue_jobs");
    RETURN_IF_ERROR(exists);
    if (!*exists) return Batch<JimengRow>{};
    return read_batch<JimengRow>(
        db, "SELECT job_id, payload_json FROM jimeng_video_queue_jobs WHERE job_id > ?1 ORDER BY job_id",
        {"Failed to prepare Jimeng URI normalization query: ", "Failed to query Jimeng queue for URI normalization: ",
         "Failed to read Jimeng URI normalization row: "},
        [](const Statement& row) -> DbResult<JimengRow> {
            JimengRow out;
            RETURN_IF_ERROR(RowReader(row).text(0, out.job_id).text(1, out.payload_json).finish());
            return out;
        },
        [](const JimengRow& row) { return row.job_id.size() + row.payload_json.size(); }, after);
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
base::Result<bool> run_update(const sqlite::Writer& db, std::string_view sql, std::string_view prefix,
                              const Values&... values) {
    RETURN_IF_ERROR(sqlite::run_statement(db, sql, prefix, values...));
    return db.changes() == 1;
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

// What each table's step of the pass works with, inside its transaction.
struct NormalizationPass {
    const shell::AppHandle& app;
    const sqlite::Writer& db;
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

// A version-2 project's reference rows from its graph rows; a version-1
// project moves onto the graph tables from its stored lists.
base::Status rebuild_project_refs(const NormalizationPass& pass, const ProjectRow& row) {
    if (row.persistence_version >= 2) {
        auto sources = sqlite::read_all_rows<GraphSource>(
            pass.db, kGraphSources,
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
            pass.damaged.skip("project", row.id, *cause);
            return {};
        }
        RETURN_IF_ERROR(run_update(pass.db, "DELETE FROM project_image_ref_sources WHERE project_id = ?1",
                                   "Failed to clear project graph image ref sources: ", row.id));
        RETURN_IF_ERROR(run_update(pass.db, "DELETE FROM project_asset_ref_sources WHERE project_id = ?1",
                                   "Failed to clear project graph asset ref sources: ", row.id));
        for (const auto& source : *sources) {
            RETURN_IF_ERROR(
                project::collect_graph_media_refs(pass.uris, pass.db, row.id, source.kind, source.id, source.json));
        }
        return project::rebuild_project_ref_tables(pass.db, row.id);
    }
    auto local = project::rewrite_record_media_to_local_paths(pass.uris, row.nodes_json, row.history_json);
    if (!local) {
        pass.damaged.skip("project", row.id, local.error());
        return {};
    }
    auto edges = unreadable_edges(pass.db, row.id);
    RETURN_IF_ERROR(edges);
    if (*edges) {
        pass.damaged.skip("project", row.id, **edges);
        return {};
    }
    const std::string& nodes_json = *local ? (*local)->first : row.nodes_json;
    const std::string& history_json = *local ? (*local)->second : row.history_json;
    return project::sync_project_graph_from_json(pass.uris, pass.db, row.id, nodes_json, std::nullopt, history_json,
                                                 project::current_time_millis());
}

// The pass's steps, in the order they run. The first normalises every stored
// media path to its storage reference, table by table; the last two derive
// the reference rows again from local paths.
enum class Stage { mvdance, projects, assets, history, jimeng, project_refs, asset_refs, done };

constexpr std::array<std::string_view, 8> kStageNames{"mvdance", "projects",     "assets",     "history",
                                                      "jimeng",  "project_refs", "asset_refs", "done"};

std::string_view stage_name(Stage stage) {
    return kStageNames[static_cast<std::size_t>(stage)];
}

std::optional<Stage> stage_named(std::string_view name) {
    for (std::size_t i = 0; i < kStageNames.size(); ++i) {
        if (kStageNames[i] == name) return static_cast<Stage>(i);
    }
    return std::nullopt;
}

// Where the pass stands: the step and the key of the last row it finished.
struct Cursor {
    Stage stage = Stage::mvdance;
    std::string after;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One batch of the cursor's step, inside the caller's transaction; answers
// where the next batch starts.
base::Result<Cursor> run_batch(const NormalizationPass& pass, StorageMediaMigrationStats& stats, const Cursor& cursor) {
    auto next_stage = [&cursor] { return Cursor{static_cast<Stage>(static_cast<int>(cursor.stage) + 1), {}}; };
    // The cursor after a batch: the same step after its last row while rows
    // may follow, else the next step.
    auto after = [&](const auto& batch, auto key) -> Cursor {
        if (!batch.full || batch.rows.empty()) return next_stage();
        return Cursor{cursor.stage, key(batch.rows.back())};
    };
    const sqlite::QueryTexts project_texts{
        "Failed to prepare project URI normalization query: ", "Failed to query projects for URI normalization: ",
        "Failed to read project URI normalization row: "};
    const sqlite::QueryTexts asset_texts{
        "Failed to prepare asset URI normalization query: ", "Failed to query assets for URI normalization: ",
        "Failed to read asset URI normalization row: "};
    switch (cursor.stage) {
        case Stage::mvdance:
            RETURN_IF_ERROR(video::mvdance::rebuild_mvdance_task_media_refs(pass.db, pass.app));
            return next_stage();
        case Stage::projects: {
            ASSIGN_OR_RETURN(const auto batch, read_projects(pass.db, cursor.after, project_texts));
            ASSIGN_OR_RETURN(const auto rewritten, normalize_project_rows(pass, batch.rows));
            stats.project_payloads_rewritten += rewritten;
            return after(batch, [](const ProjectRow& row) { return row.id; });
        }
        case Stage::assets: {
            ASSIGN_OR_RETURN(const auto batch, read_assets(pass.db, cursor.after, asset_texts));
            ASSIGN_OR_RETURN(const auto rewritten, normalize_asset_rows(pass, batch.rows));
            stats.asset_items_rewritten += rewritten;
            return after(batch, [](const AssetPathsRow& row) { return row.id; });
        }
        case Stage::history: {
            ASSIGN_OR_RETURN(const auto batch, read_history_rows(pass.db, cursor.after));
            ASSIGN_OR_RETURN(const auto rewritten, normalize_history_rows(pass, batch.rows));
            stats.generation_history_items_rewritten += rewritten;
            return after(batch, [](const HistoryPathsRow& row) { return row.id; });
        }
        case Stage::jimeng: {
            ASSIGN_OR_RETURN(const auto batch, read_jimeng_rows(pass.db, cursor.after));
            ASSIGN_OR_RETURN(const auto rewritten, normalize_jimeng_rows(pass, batch.rows));
            stats.jimeng_queue_jobs_rewritten += rewritten;
            return after(batch, [](const JimengRow& row) { return row.job_id; });
        }
        case Stage::project_refs: {
            ASSIGN_OR_RETURN(const auto batch, read_projects(pass.db, cursor.after,
                                                             {"Failed to prepare project media ref rebuild query: ",
                                                              "Failed to query projects for media ref rebuild: ",
                                                              "Failed to read project media ref rebuild row: "}));
            for (const auto& row : batch.rows) RETURN_IF_ERROR(rebuild_project_refs(pass, row));
            return after(batch, [](const ProjectRow& row) { return row.id; });
        }
        case Stage::asset_refs: {
            ASSIGN_OR_RETURN(const auto batch, read_assets(pass.db, cursor.after,
                                                           {"Failed to prepare asset media ref rebuild query: ",
                                                            "Failed to query assets for media ref rebuild: ",
                                                            "Failed to read asset media ref rebuild row: "}));
            for (const auto& row : batch.rows) {
                RETURN_IF_ERROR(project::replace_asset_image_refs(pass.db, row.id, pass.uris.to_local(row.source_path),
                                                                  convert_optional_local(pass.uris, row.preview_path)));
            }
            return after(batch, [](const AssetPathsRow& row) { return row.id; });
        }
        case Stage::done: break;
    }
    return cursor;
}

// The pass's progress is kept in the database, so that a pass whose work is
// done is not run again by every process that opens the file, and one that
// was stopped half-way goes on where it stood. It names the version of the
// pass's rules and the storage root the references were derived for: a
// change of either runs the pass again from its start.
constexpr std::string_view kPassStateKey = "stored_media_normalization";
// Raise when what the pass writes changes, so that every storage runs it again.
constexpr std::int64_t kPassRules = 1;

struct PassState {
    std::int64_t rules = 0;
    std::string root;
    Cursor cursor;
};

std::string root_text(const shell::AppHandle& app) {
    auto root = storage::resolve_storage_root(app);
    return root ? storage::path_text(*root) : std::string();
}

// Where this storage's pass stands: its start when there is no state, or
// the state is of other rules or another root, or cannot be read.
base::Result<Cursor> stored_cursor(Database& db, const std::string& root) {
    auto value = project::read_project_index_state_value(db, kPassStateKey);
    if (!value) return sqlite::fail_with("Failed to read the media normalization state: ", value.error());
    if (!*value) return Cursor{};
    auto json = codec::parse_json(**value);
    if (!json || !json->is_object()) return Cursor{};
    const auto rules = json->find("rules");
    const auto stored_root = json->find("root");
    const auto stage = json->find("stage");
    const auto after = json->find("after");
    if (rules == json->end() || !rules->is_number_integer() || rules->get<std::int64_t>() != kPassRules ||
        stored_root == json->end() || !stored_root->is_string() || stored_root->get<std::string>() != root ||
        stage == json->end() || !stage->is_string() || after == json->end() || !after->is_string())
        return Cursor{};
    const auto named = stage_named(stage->get<std::string>());
    if (!named) return Cursor{};
    return Cursor{*named, after->get<std::string>()};
}

base::Status store_cursor(const sqlite::Writer& db, const std::string& root, const Cursor& cursor) {
    codec::Json state = codec::Json::object();
    state["rules"] = kPassRules;
    state["root"] = root;
    state["stage"] = std::string(stage_name(cursor.stage));
    state["after"] = cursor.after;
    return sqlite::run_statement(
        db,
        "INSERT INTO project_index_state (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        "Failed to save the media normalization state: ", kPassStateKey, state.dump(), project::current_time_millis());
}

// `moved_copy`: a moved storage whose pass was done under its old root. Its
// history rows, by far the most, already hold the form the pass writes (the
// move only rebased the paths under the old root, which the pass had left as
// they were), so that step is not run over them again; every other step,
// each over a few rows, runs as for a new root.
enum class From { stored_state, start, moved_copy };

// Runs batch after batch, each in a write transaction of its own that reads
// where the pass stands, does one batch and stores where the next starts
// (the last one stores "done"). Another process running the same pass on the
// file takes turns with this one over the same state, so no batch runs twice.
base::Result<StorageMediaMigrationStats> run_pass(const shell::AppHandle& app, Database& db, From from) {
    RETURN_IF_ERROR(project::init_project_database_schema(db));
    const project::StorageUris uris(app);
    const std::string root = root_text(app);
    StorageMediaMigrationStats stats;
    DamagedRows damaged;
    for (bool first = true;; first = false) {
        // The open's pass ends with the process between two batches; the
        // next process goes on from where it stood.
        if (from == From::stored_state && project::stored_media_passes_stopping()) break;
        auto transaction = project::begin_write(db);
        if (!transaction)
            return sqlite::fail_with("Failed to begin URI normalization transaction: ", transaction.error());
        Cursor cursor;
        if (!first || from == From::stored_state) {
            ASSIGN_OR_RETURN(cursor, stored_cursor(db, root));
        }
        if (cursor.stage == Stage::done) break;
        const NormalizationPass pass{app, transaction->writer(), uris, damaged};
        ASSIGN_OR_RETURN(Cursor next, run_batch(pass, stats, cursor));
        if (from == From::moved_copy && next.stage == Stage::history) next = Cursor{Stage::jimeng, {}};
        RETURN_IF_ERROR(store_cursor(transaction->writer(), root, next));
        if (auto committed = transaction->commit(); !committed)
            return sqlite::fail_with("Failed to commit URI normalization transaction: ", committed.error());
        if (next.stage == Stage::done) break;
    }
    return stats;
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
    return run_pass(app, db, From::start);
}

base::Result<StorageMediaMigrationStats> normalize_moved_stored_media_uris(const shell::AppHandle& app, Database& db,
                                                                           const std::filesystem::path& old_root) {
    auto cursor = stored_cursor(db, storage::path_text(old_root));
    const bool done = cursor && cursor->stage == Stage::done;
    return run_pass(app, db, done ? From::moved_copy : From::start);
}

base::Status normalize_stored_media_uris_on_open(const shell::AppHandle& app, Database& db) {
    // A storage whose pass is done answers from one read, without a write.
    if (auto cursor = stored_cursor(db, root_text(app)); cursor && cursor->stage == Stage::done) return {};
    ASSIGN_OR_RETURN(const auto stats, run_pass(app, db, From::stored_state));
    if (stats.any()) log::info(project::kProjectLogTarget, "normalized storage media refs: {}", stats.debug_form());
    return {};
}

base::Status rebuild_all_media_refs(const shell::AppHandle& app, Database& db) {
    RETURN_IF_ERROR(project::init_project_database_schema(db));
    const project::StorageUris uris(app);
    StorageMediaMigrationStats stats;
    DamagedRows damaged;
    for (Cursor cursor{Stage::project_refs, {}}; cursor.stage != Stage::done;) {
        auto transaction = project::begin_write(db);
        if (!transaction)
            return sqlite::fail_with("Failed to begin media ref rebuild transaction: ", transaction.error());
        const NormalizationPass pass{app, transaction->writer(), uris, damaged};
        ASSIGN_OR_RETURN(cursor, run_batch(pass, stats, cursor));
        if (auto committed = transaction->commit(); !committed)
            return sqlite::fail_with("Failed to commit media ref rebuild transaction: ", committed.error());
    }
    return {};
}

}  // namespace quorvane::relocation
