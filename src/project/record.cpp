#include "project/record.hpp"

namespace quorvane::project {
namespace {

constexpr std::string_view kUpsertProjectSql =
    "INSERT INTO projects (id, name, project_type, asset_library_id, clip_library_id, clip_last_folder_id, "
    "linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, cover_preview_path, "
    "cover_topology_json, created_at, updated_at, node_count, nodes_json, edges_json, viewport_json, history_json, "
    "color_labels_json, script_welcome_skipped, quorvane_state_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, project_type = excluded.project_type, "
    "asset_library_id = excluded.asset_library_id, clip_library_id = excluded.clip_library_id, "
    "clip_last_folder_id = excluded.clip_last_folder_id, linked_script_project_id = excluded.linked_script_project_id, "
    "linked_ad_project_id = excluded.linked_ad_project_id, cover_mode = excluded.cover_mode, "
    "cover_source_node_id = excluded.cover_source_node_id, cover_preview_path = excluded.cover_preview_path, "
    "cover_topology_json = excluded.cover_topology_json, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at, node_count = excluded.node_count, nodes_json = excluded.nodes_json, "
    "edges_json = excluded.edges_json, viewport_json = excluded.viewport_json, history_json = excluded.history_json, "
    "color_labels_json = excluded.color_labels_json, script_welcome_skipped = excluded.script_welcome_skipped, "
    "quorvane_state_json = excluded.quorvane_state_json";

constexpr std::string_view kProjectRecordWithHistorySql =
    "SELECT id, name, COALESCE(project_type, 'storyboard'), asset_library_id, clip_library_id, clip_last_folder_id, "
    "linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, cover_preview_path, "
    "cover_topology_json, created_at, updated_at, node_count, nodes_json, edges_json, viewport_json, history_json, "
    "color_labels_json, script_welcome_skipped, quorvane_state_json FROM projects WHERE id = ?1 LIMIT 1";

constexpr std::string_view kProjectRecordWithoutHistorySql =
    "SELECT id, name, COALESCE(project_type, 'storyboard'), asset_library_id, clip_library_id, clip_last_folder_id, "
    "linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, cover_preview_path, "
    "cover_topology_json, created_at, updated_at, node_count, nodes_json, edges_json, viewport_json, "
    "'{\"past\":[],\"future\":[]}', color_labels_json, script_welcome_skipped, quorvane_state_json "
    "FROM projects WHERE id = ?1 LIMIT 1";

DbResult<void> bind_record(Statement& statement, const ProjectRecord& r) {
    DbResult<void> status;
    auto text = [&](int index, const std::string& value) {
        if (status) status = statement.bind_text(index, value);
    };
    auto optional_text = [&](int index, const std::optional<std::string>& value) {
        if (status) status = statement.bind_optional_text(index, value);
    };
    auto integer = [&](int index, std::int64_t value) {
        if (status) status = statement.bind_integer(index, value);
    };
    text(1, r.id);
    text(2, r.name);
    text(3, r.project_type);
    optional_text(4, r.asset_library_id);
    optional_text(5, r.clip_library_id);
    optional_text(6, r.clip_last_folder_id);
    optional_text(7, r.linked_script_project_id);
    optional_text(8, r.linked_ad_project_id);
    text(9, r.cover_mode);
    optional_text(10, r.cover_source_node_id);
    optional_text(11, r.cover_preview_path);
    text(12, r.cover_topology_json);
    integer(13, r.created_at);
    integer(14, r.updated_at);
    integer(15, r.node_count);
    text(16, r.nodes_json);
    text(17, r.edges_json);
    text(18, r.viewport_json);
    text(19, r.history_json);
    text(20, r.color_labels_json);
    integer(21, r.script_welcome_skipped ? 1 : 0);
    text(22, r.quorvane_state_json);
    return status;
}

// Reads the 22 columns in record order; a NULL in a required column or a
// value of another storage class fails instead of being converted.
DbResult<ProjectRecord> read_record_columns(const Statement& row) {
    ProjectRecord r;
    std::int64_t welcome_skipped = 0;
    auto read = RowReader(row)
                    .text(0, r.id)
                    .text(1, r.name)
                    .text(2, r.project_type)
                    .optional_text(3, r.asset_library_id)
                    .optional_text(4, r.clip_library_id)
                    .optional_text(5, r.clip_last_folder_id)
                    .optional_text(6, r.linked_script_project_id)
                    .optional_text(7, r.linked_ad_project_id)
                    .text(8, r.cover_mode)
                    .optional_text(9, r.cover_source_node_id)
                    .optional_text(10, r.cover_preview_path)
                    .text(11, r.cover_topology_json)
                    .integer(12, r.created_at)
                    .integer(13, r.updated_at)
                    .integer(14, r.node_count)
                    .text(15, r.nodes_json)
                    .text(16, r.edges_json)
                    .text(17, r.viewport_json)
                    .text(18, r.history_json)
                    .text(19, r.color_labels_json)
                    .integer(20, welcome_skipped)
                    .text(21, r.quorvane_state_json)
                    .finish();
    if (!read) return std::unexpected(std::move(read.error()));
    r.script_welcome_skipped = welcome_skipped != 0;
    return r;
}

}  // namespace

ProjectSummary summary_of(const ProjectRecord& r) {
    return ProjectSummary{r.id,
                          r.name,
                          r.project_type,
                          r.asset_library_id,
                          r.clip_library_id,
                          r.clip_last_folder_id,
                          r.linked_script_project_id,
                          r.linked_ad_project_id,
                          r.cover_mode,
                          r.cover_source_node_id,
                          r.cover_preview_path,
                          r.cover_topology_json,
                          r.created_at,
                          r.updated_at,
                          r.node_count};
}

std::expected<void, std::string> upsert_project_row(Database& db, const ProjectRecord& record) {
    auto fail = [](const DbError& error) { return std::unexpected("Failed to upsert project: " + error.text()); };
    auto statement = db.prepare(kUpsertProjectSql);
    if (!statement) return fail(statement.error());
    if (auto bound = bind_record(*statement, record); !bound) return fail(bound.error());
    if (auto ran = statement->run(); !ran) return fail(ran.error());
    return {};
}

std::expected<std::optional<ProjectRecord>, std::string> query_project_record(Database& db, std::string_view project_id,
                                                                              bool with_history) {
    auto statement = db.prepare(with_history ? kProjectRecordWithHistorySql : kProjectRecordWithoutHistorySql);
    if (!statement) return std::unexpected("Failed to prepare get project query: " + statement.error().text());
    auto fail = [](const DbError& error) { return std::unexpected("Failed to load project: " + error.text()); };
    if (auto bound = statement->bind_text(1, project_id); !bound) return fail(bound.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ProjectRecord>();
    auto record = read_record_columns(*statement);
    if (!record) return fail(record.error());
    return std::optional<ProjectRecord>(std::move(*record));
}

}  // namespace quorvane::project
