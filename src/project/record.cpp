/*
 * Moves one project between its row in `projects` and a ProjectRecord. Reads take columns by
 * position through a strict reader, share one step for the first 15 columns, and check the text
 * for UTF-8 before the record is handed out. The full layout has 22 columns and the meta layout
 * 19, each with its own reader. The write folds the project's graph stamp first and then runs one
 * upsert, leaving the transaction to its caller. Column lists, position numbers and argument order
 * must change together.
 */
#include "project/record.hpp"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/utf8.hpp"
#include "project/graph_history.hpp"
#include "project/graph_stamps.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"

namespace quorvane::project {
namespace {

// On a known id the DO UPDATE branch changes the existing row in place, so columns not named here,
// such as graph_revision, keep their values; an INSERT OR REPLACE would delete the row and reset
// them to defaults. A new column needs a place in the column list, the VALUES list, the SET list
// and the argument list of upsert_project_row.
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

// The 22 columns of the full row; position 18 is the stored history or the
// empty-history literal, so that a read without history never loads it.
#define QUORVANE_PROJECT_RECORD_COLUMNS(HISTORY)                                                                 \
    "SELECT id, name, COALESCE(project_type, 'storyboard') as project_type, asset_library_id, clip_library_id, " \
    "clip_last_folder_id, linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, "    \
    "cover_preview_path, cover_topology_json, created_at, "                                                      \
    "COALESCE(stamp.updated_at, projects.updated_at) AS updated_at, "                                            \
    "COALESCE(stamp.node_count, projects.node_count) AS node_count, nodes_json, edges_json, "                    \
    "viewport_json, " HISTORY                                                                                    \
    ", color_labels_json, script_welcome_skipped, quorvane_state_json FROM projects "                            \
    "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id WHERE id = ?1 LIMIT 1"

// In both texts updated_at and node_count come from the project's stamp row when it has one,
// otherwise from `projects`; the LEFT JOIN keeps projects without a stamp in the result.
constexpr std::string_view kProjectRecordWithHistorySql = QUORVANE_PROJECT_RECORD_COLUMNS("history_json");
// The literal still fills position 18 as text, so this text has the same 22 columns and is read by
// the same row reader.
constexpr std::string_view kProjectRecordWithoutHistorySql =
    QUORVANE_PROJECT_RECORD_COLUMNS("'{\"past\":[],\"future\":[]}'");
#undef QUORVANE_PROJECT_RECORD_COLUMNS

// Text columns must hold valid UTF-8: a record carrying broken bytes would
// be written back to the page and the database as something else.
sqlite::DbResult<void> require_utf8(const sqlite::Statement& row,
                                    std::initializer_list<std::pair<int, const std::string*>> texts) {
    // Stops at the first bad column and reports its position and name, in the same error kind as a
    // wrong column type.
    for (const auto& [column, text] : texts) {
        if (codec::is_valid_utf8(*text)) continue;
        return std::unexpected(sqlite::DbError{sqlite::DbError::Kind::ColumnType, 0,
                                               fmt::format("Conversion error from type Text at index: {}, name: {}: "
                                                           "invalid utf-8 sequence",
                                                           column, row.column_name(column))});
    }
    return {};
}

// A NULL column has no bytes to check and passes; a present text goes through the list form above.
sqlite::DbResult<void> require_utf8(const sqlite::Statement& row, int column, const std::optional<std::string>& text) {
    if (!text) return {};
    return require_utf8(row, {{column, &*text}});
}

// Positions 0 to 14, shared by the full and the meta layout.
sqlite::RowReader& read_head_columns(sqlite::RowReader& reader, ProjectRecord& r) {
    // The chain is left open: the caller adds the columns from 15 on, where the two layouts part,
    // and calls finish() for the outcome.
    return reader.text(0, r.id)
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
        .integer(14, r.node_count);
}

// The positions repeat those of read_head_columns and only serve the error text, so a number
// changed in one place alone would make a failure name the wrong column.
sqlite::DbResult<void> check_head_utf8(const sqlite::Statement& row, const ProjectRecord& r) {
    sqlite::DbResult<void> checked = require_utf8(
        row, {{0, &r.id}, {1, &r.name}, {2, &r.project_type}, {8, &r.cover_mode}, {11, &r.cover_topology_json}});
    const std::pair<int, const std::optional<std::string>*> optionals[] = {
        {3, &r.asset_library_id},         {4, &r.clip_library_id},      {5, &r.clip_last_folder_id},
        {6, &r.linked_script_project_id}, {7, &r.linked_ad_project_id}, {9, &r.cover_source_node_id},
        {10, &r.cover_preview_path}};
    // Once a column has failed, the later ones are skipped, so the first failure is the one
    // returned.
    for (const auto& [column, text] : optionals) {
        if (checked) checked = require_utf8(row, column, *text);
    }
    return checked;
}

}  // namespace

// Fits both texts of query_project_record; the meta select has its columns from 15 on in other
// places and needs the reader below.
sqlite::DbResult<ProjectRecord> read_project_record_row(const sqlite::Statement& row) {
    ProjectRecord r;
    std::int64_t welcome_skipped = 0;
    sqlite::RowReader reader(row);
    auto read = read_head_columns(reader, r)
                    .text(15, r.nodes_json)
                    .text(16, r.edges_json)
                    .text(17, r.viewport_json)
                    .text(18, r.history_json)
                    .text(19, r.color_labels_json)
                    .integer(20, welcome_skipped)
                    .text(21, r.quorvane_state_json)
                    .finish();
    // The texts are checked only after the whole row was read, since a failed read may leave
    // fields of the record unfilled.
    if (read) read = check_head_utf8(row, r);
    if (read)
        read = require_utf8(row, {{15, &r.nodes_json},
                                  {16, &r.edges_json},
                                  {17, &r.viewport_json},
                                  {18, &r.history_json},
                                  {19, &r.color_labels_json},
                                  {21, &r.quorvane_state_json}});
    RETURN_IF_ERROR(read);
    // The column is an integer and any value but 0 counts as true; a stored 2 would therefore be
    // written back as 1 by the upsert.
    r.script_welcome_skipped = welcome_skipped != 0;
    return r;
}

// Without nodes, edges and history the tail moves up: the viewport is at 15 in both layouts, but
// the color labels go from 19 to 16, the skipped flag from 20 to 17 and the state from 21 to 18.
sqlite::DbResult<ProjectRecord> read_project_record_row_without_history(const sqlite::Statement& row) {
    ProjectRecord r;
    std::int64_t welcome_skipped = 0;
    sqlite::RowReader reader(row);
    auto read = read_head_columns(reader, r)
                    .text(15, r.viewport_json)
                    .text(16, r.color_labels_json)
                    .integer(17, welcome_skipped)
                    .text(18, r.quorvane_state_json)
                    .finish();
    if (read) read = check_head_utf8(row, r);
    if (read)
        read = require_utf8(row, {{15, &r.viewport_json}, {16, &r.color_labels_json}, {18, &r.quorvane_state_json}});
    RETURN_IF_ERROR(read);
    r.script_welcome_skipped = welcome_skipped != 0;
    r.nodes_json = "[]";
    r.edges_json = "[]";
    r.history_json = std::string(kEmptyHistoryJson);
    return r;
}

// The fields are filled by order, not by name. Neighbours of one type, such as created_at,
// updated_at and node_count, would still compile if swapped, so this list must follow the
// declaration of ProjectSummary.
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

base::Status upsert_project_row(const sqlite::Writer& db, const ProjectRecord& record) {
    const ProjectRecord& r = record;
    constexpr std::string_view prefix = "Failed to upsert project: ";
    // The row's revision must be current before the graph write raises it.
    if (auto folded = fold_project_graph_stamp(db, r.id); !folded) return sqlite::fail_with(prefix, folded.error());
    // Arguments bind to ?1 to ?22 in this order, which is the column order of the INSERT. The flag
    // is stored as 1 or 0 to match the integer that the readers expect.
    return sqlite::run_statement(db, kUpsertProjectSql, prefix, r.id, r.name, r.project_type, r.asset_library_id,
                                 r.clip_library_id, r.clip_last_folder_id, r.linked_script_project_id,
                                 r.linked_ad_project_id, r.cover_mode, r.cover_source_node_id, r.cover_preview_path,
                                 r.cover_topology_json, r.created_at, r.updated_at, r.node_count, r.nodes_json,
                                 r.edges_json, r.viewport_json, r.history_json, r.color_labels_json,
                                 r.script_welcome_skipped ? 1 : 0, r.quorvane_state_json);
}

base::Result<std::optional<ProjectRecord>> query_project_record(sqlite::Database& db, std::string_view project_id,
                                                                bool with_history) {
    // The same row reader serves both cases because the text without history keeps all 22 columns.
    return sqlite::read_first_row<ProjectRecord>(
        db, with_history ? kProjectRecordWithHistorySql : kProjectRecordWithoutHistorySql,
        {"Failed to prepare get project query: ", "Failed to load project: ", "Failed to load project: "},
        read_project_record_row, project_id);
}

}  // namespace quorvane::project
