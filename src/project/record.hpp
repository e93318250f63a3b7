#pragma once
// The project as the page edits it and as one row of `projects` holds it.
// The seven *_json fields are opaque text: parsing them is the business of
// the graph and media code, so a text that is not JSON is kept as sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

struct ProjectRecord {
    std::string id;
    std::string name;
    std::string project_type;
    std::optional<std::string> asset_library_id;
    std::optional<std::string> clip_library_id;
    std::optional<std::string> clip_last_folder_id;
    std::optional<std::string> linked_script_project_id;
    std::optional<std::string> linked_ad_project_id;
    std::string cover_mode;
    std::optional<std::string> cover_source_node_id;
    std::optional<std::string> cover_preview_path;
    std::string cover_topology_json;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t node_count = 0;
    std::string nodes_json;
    std::string edges_json;
    std::string viewport_json;
    std::string history_json;
    std::string color_labels_json;
    bool script_welcome_skipped = false;
    std::string quorvane_state_json;

    friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

// The first 15 fields of a record: one row of a project list.
struct ProjectSummary {
    std::string id;
    std::string name;
    std::string project_type;
    std::optional<std::string> asset_library_id;
    std::optional<std::string> clip_library_id;
    std::optional<std::string> clip_last_folder_id;
    std::optional<std::string> linked_script_project_id;
    std::optional<std::string> linked_ad_project_id;
    std::string cover_mode;
    std::optional<std::string> cover_source_node_id;
    std::optional<std::string> cover_preview_path;
    std::string cover_topology_json;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t node_count = 0;

    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// A record with the graph revision and persistence version of its row.
struct ProjectGraphRecord {
    ProjectRecord record;
    std::int64_t graph_revision = 0;
    std::int64_t persistence_version = 0;

    friend bool operator==(const ProjectGraphRecord&, const ProjectGraphRecord&) = default;
};

ProjectSummary summary_of(const ProjectRecord& record);

// One INSERT ... ON CONFLICT(id) DO UPDATE on the caller's connection (inside
// the caller's transaction; nothing is begun or committed here). The graph
// columns are not named: a new row takes their defaults, an existing row
// keeps them. Error: "Failed to upsert project: " + the database's message.
[[nodiscard]] base::Status upsert_project_row(const sqlite::Writer& db, const ProjectRecord& record);

// The record of one project, none when no row has that id. Without the
// history the record carries the empty history {"past":[],"future":[]}.
// Errors: "Failed to prepare get project query: " / "Failed to load project: "
// + the cause.
// The select list of the graph record reads: every column of a record but
// the three graph payload columns, in the meta row layout.
inline constexpr std::string_view kProjectGraphMetaSql =
    "SELECT id, name, COALESCE(project_type, 'storyboard') AS project_type, asset_library_id, clip_library_id, "
    "clip_last_folder_id, linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, "
    "cover_preview_path, cover_topology_json, created_at, COALESCE(stamp.updated_at, projects.updated_at) AS "
    "updated_at, COALESCE(stamp.node_count, projects.node_count) AS node_count, viewport_json, color_labels_json, "
    "script_welcome_skipped, quorvane_state_json FROM projects "
    "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id WHERE id = ?1 LIMIT 1";

// Strict row mapping: a NULL in a required column, a value of another
// storage class or text that is not UTF-8 fails the whole read.
// The full row: 22 columns in record order.
sqlite::DbResult<ProjectRecord> read_project_record_row(const sqlite::Statement& row);
// The meta row: 19 columns; nodes and edges "[]", the empty history.
sqlite::DbResult<ProjectRecord> read_project_record_row_without_history(const sqlite::Statement& row);

[[nodiscard]] base::Result<std::optional<ProjectRecord>> query_project_record(sqlite::Database& db,
                                                                              std::string_view project_id,
                                                                              bool with_history);

}  // namespace quorvane::project
