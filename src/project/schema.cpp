/*
 * Brings a projects database to the current layout and repairs its older asset rows.
 * init_project_database_schema first counts the layout's names in one read and runs the table,
 * column and index statements only when the count falls short. It then runs the asset item
 * backfills, the project asset reference backfill and, when one is set, the video task step, in
 * that order, because the later steps work on tables and columns the earlier ones create. The
 * creation scripts, the added-column lists and the name lists describe the same layout, so a
 * change to one has to be carried into the others. The first error ends the run and is returned
 * with a prefix naming the step.
 */
#include "project/schema.hpp"

#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/hook_slot.hpp"
#include "base/result.hpp"
#include "project/asset_ref_backfill.hpp"
#include "sqlite/statements.hpp"
#include "storage/core_schema.hpp"

namespace quorvane::project {
namespace {

// The schema script, one statement per entry, in the order that matters to
// readers of `.schema`: each table followed by its indexes. The graph
// columns of `projects` are added by the column migrations right after, so
// an old and a new database end with the same column order.
constexpr auto kSchemaScript = std::to_array<std::string_view>({
    R"sql(CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  project_type TEXT NOT NULL DEFAULT 'storyboard',
  asset_library_id TEXT,
  clip_library_id TEXT,
  clip_last_folder_id TEXT,
  linked_script_project_id TEXT,
  linked_ad_project_id TEXT,
  cover_mode TEXT NOT NULL DEFAULT 'auto',
  cover_source_node_id TEXT,
  cover_preview_path TEXT,
  cover_topology_json TEXT NOT NULL DEFAULT '{"nodes":[],"edges":[]}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  node_count INTEGER NOT NULL DEFAULT 0,
  nodes_json TEXT NOT NULL,
  edges_json TEXT NOT NULL,
  viewport_json TEXT NOT NULL,
  history_json TEXT NOT NULL,
  color_labels_json TEXT NOT NULL DEFAULT '{}',
  script_welcome_skipped INTEGER NOT NULL DEFAULT 0,
  quorvane_state_json TEXT NOT NULL DEFAULT '{}'
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS project_image_refs (
  project_id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(project_id, path)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_image_refs_path ON project_image_refs(path)",
    R"sql(CREATE TABLE IF NOT EXISTS project_nodes (
  project_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  node_type TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  node_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(project_id, node_id)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_nodes_project_sort ON project_nodes(project_id, sort_index)",
    R"sql(CREATE TABLE IF NOT EXISTS project_edges (
  project_id TEXT NOT NULL,
  edge_id TEXT NOT NULL,
  source TEXT,
  target TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  edge_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(project_id, edge_id)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_edges_project_sort ON project_edges(project_id, sort_index)",
    "CREATE INDEX IF NOT EXISTS idx_project_edges_project_source ON project_edges(project_id, source)",
    "CREATE INDEX IF NOT EXISTS idx_project_edges_project_target ON project_edges(project_id, target)",
    R"sql(CREATE TABLE IF NOT EXISTS project_history_steps (
  project_id TEXT NOT NULL,
  timeline TEXT NOT NULL,
  step_index INTEGER NOT NULL,
  snapshot_kind TEXT,
  snapshot_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(project_id, timeline, step_index)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_history_steps_project_timeline "
    "ON project_history_steps(project_id, timeline, step_index)",
    R"sql(CREATE TABLE IF NOT EXISTS project_image_ref_sources (
  project_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(project_id, source_kind, source_id, path)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_image_ref_sources_path ON project_image_ref_sources(path)",
    "CREATE INDEX IF NOT EXISTS idx_project_image_ref_sources_project ON project_image_ref_sources(project_id)",
    // A path (or an asset) that many projects share: the save's roll-up reads
    // only its own project's sources of it.
    "CREATE INDEX IF NOT EXISTS idx_project_image_ref_sources_path_project "
    "ON project_image_ref_sources(path, project_id)",
    R"sql(CREATE TABLE IF NOT EXISTS project_asset_refs (
  project_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  PRIMARY KEY(project_id, asset_id)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_asset_refs_asset ON project_asset_refs(asset_id)",
    R"sql(CREATE TABLE IF NOT EXISTS project_asset_ref_sources (
  project_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  PRIMARY KEY(project_id, source_kind, source_id, asset_id)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_project_asset_ref_sources_asset ON project_asset_ref_sources(asset_id)",
    "CREATE INDEX IF NOT EXISTS idx_project_asset_ref_sources_project ON project_asset_ref_sources(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_project_asset_ref_sources_asset_project "
    "ON project_asset_ref_sources(asset_id, project_id)",
    R"sql(CREATE TABLE IF NOT EXISTS project_graph_stamps (
  project_id TEXT PRIMARY KEY,
  updated_at INTEGER NOT NULL,
  node_count INTEGER NOT NULL,
  graph_revision INTEGER NOT NULL,
  graph_updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS project_index_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS style_template_state (
  id TEXT PRIMARY KEY,
  categories_json TEXT NOT NULL DEFAULT '[]',
  templates_json TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS legacy_project_imports (
  legacy_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  source_dir TEXT NOT NULL,
  imported_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_asset_libraries_updated_at ON asset_libraries(updated_at DESC)",
    R"sql(CREATE TABLE IF NOT EXISTS asset_subcategories (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  category TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_asset_subcategories_library_id ON asset_subcategories(library_id)",
    R"sql(CREATE TABLE IF NOT EXISTS asset_items (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  category TEXT NOT NULL,
  media_type TEXT NOT NULL DEFAULT 'image',
  subcategory_id TEXT,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  source_path TEXT NOT NULL DEFAULT '',
  preview_path TEXT,
  mime_type TEXT,
  duration_ms INTEGER,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  image_path TEXT NOT NULL DEFAULT '',
  preview_image_path TEXT NOT NULL DEFAULT '',
  aspect_ratio TEXT NOT NULL DEFAULT '1:1',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_asset_items_library_id ON asset_items(library_id)",
    "CREATE INDEX IF NOT EXISTS idx_asset_items_subcategory_id ON asset_items(subcategory_id)",
    R"sql(CREATE TABLE IF NOT EXISTS asset_image_refs (
  asset_id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(asset_id, path)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_asset_image_refs_path ON asset_image_refs(path)",
    kJimengVideoQueueJobsSchema[0],
    kJimengVideoQueueJobsSchema[1],
    kJimengVideoQueueJobsSchema[2],
});

// One column that must exist, spelled as three pieces of SQL. ensure_table_column joins them into
// "ALTER TABLE table ADD COLUMN column declaration" and builds its error text from the same names,
// so an entry needs no message of its own.
struct ColumnMigration {
    SqlName table;
    SqlName column;
    // Everything after the column name. SQLite refuses to add a NOT NULL column without a non-null
    // default, so a declaration with NOT NULL has to carry a DEFAULT as well.
    SqlName declaration;
};

// Run straight after kSchemaScript. On a new database seven of the twelve are already in the
// CREATE TABLE text and are skipped; persistence_version and the four graph columns are not, so
// they are appended to projects here. An older table, which CREATE TABLE IF NOT EXISTS leaves as
// it is, gets whichever of the twelve it lacks.
constexpr std::array<ColumnMigration, 12> kEnsuredColumns = {{
    {"style_template_state", "categories_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"style_template_state", "templates_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"style_template_state", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "persistence_version", "INTEGER NOT NULL DEFAULT 1"},
    {"projects", "graph_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "graph_updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "graph_backup_updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "graph_backup_dirty", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "cover_mode", "TEXT NOT NULL DEFAULT 'auto'"},
    {"projects", "cover_source_node_id", "TEXT"},
    {"projects", "cover_preview_path", "TEXT"},
    {"projects", "cover_topology_json", "TEXT NOT NULL DEFAULT '{\"nodes\":[],\"edges\":[]}'"},
}};

// A column added by a fixed statement when missing, with the error prefix
// the user sees when it cannot be added.
struct AddedColumn {
    // Has to match the name inside the statement: this text decides whether the statement runs,
    // and is looked up again when the statement fails.
    std::string_view column;
    std::string_view statement;
    // Ends in ": " because with_cause appends the database's message directly.
    std::string_view error_prefix;
};

// Columns that the CREATE TABLE text for projects also holds, so these statements run only for a
// table made without them. Unlike kEnsuredColumns, the whole list is checked against a single read
// of the table's columns.
constexpr std::array<AddedColumn, 10> kProjectsColumns = {{
    {"node_count", "ALTER TABLE projects ADD COLUMN node_count INTEGER NOT NULL DEFAULT 0",
     "Failed to add node_count column: "},
    {"project_type", "ALTER TABLE projects ADD COLUMN project_type TEXT NOT NULL DEFAULT 'storyboard'",
     "Failed to add project_type column: "},
    {"asset_library_id", "ALTER TABLE projects ADD COLUMN asset_library_id TEXT",
     "Failed to add asset_library_id column: "},
    {"clip_library_id", "ALTER TABLE projects ADD COLUMN clip_library_id TEXT",
     "Failed to add clip_library_id column: "},
    {"clip_last_folder_id", "ALTER TABLE projects ADD COLUMN clip_last_folder_id TEXT",
     "Failed to add clip_last_folder_id column: "},
    {"linked_script_project_id", "ALTER TABLE projects ADD COLUMN linked_script_project_id TEXT",
     "Failed to add linked_script_project_id column: "},
    {"linked_ad_project_id", "ALTER TABLE projects ADD COLUMN linked_ad_project_id TEXT",
     "Failed to add linked_ad_project_id column: "},
    {"color_labels_json", "ALTER TABLE projects ADD COLUMN color_labels_json TEXT NOT NULL DEFAULT '{}'",
     "Failed to add color_labels_json column: "},
    {"script_welcome_skipped", "ALTER TABLE projects ADD COLUMN script_welcome_skipped INTEGER NOT NULL DEFAULT 0",
     "Failed to add script_welcome_skipped column: "},
    {"quorvane_state_json", "ALTER TABLE projects ADD COLUMN quorvane_state_json TEXT NOT NULL DEFAULT '{}'",
     "Failed to add quorvane_state_json column: "},
}};

// Kept out of kSchemaScript because an index on a column that does not exist is an error. An older
// projects table may lack linked_ad_project_id, for example, until kProjectsColumns has been
// applied, so build_layout runs these after that step.
constexpr std::array<std::string_view, 6> kProjectsIndexScript = {
    "CREATE INDEX IF NOT EXISTS idx_projects_updated_at ON projects(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_projects_asset_library_id ON projects(asset_library_id)",
    "CREATE INDEX IF NOT EXISTS idx_projects_clip_library_id ON projects(clip_library_id)",
    "CREATE INDEX IF NOT EXISTS idx_projects_clip_last_folder_id ON projects(clip_last_folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_projects_linked_script_project_id ON projects(linked_script_project_id)",
    "CREATE INDEX IF NOT EXISTS idx_projects_linked_ad_project_id ON projects(linked_ad_project_id)",
};

// Same scheme for asset_items. preview_path, mime_type and duration_ms have no default, so
// existing rows read NULL there, while source_path starts as an empty string; the backfill
// conditions therefore treat NULL and blank alike.
constexpr std::array<AddedColumn, 6> kAssetItemsColumns = {{
    {"media_type", "ALTER TABLE asset_items ADD COLUMN media_type TEXT NOT NULL DEFAULT 'image'",
     "Failed to add asset_items.media_type column: "},
    {"source_path", "ALTER TABLE asset_items ADD COLUMN source_path TEXT NOT NULL DEFAULT ''",
     "Failed to add asset_items.source_path column: "},
    {"preview_path", "ALTER TABLE asset_items ADD COLUMN preview_path TEXT",
     "Failed to add asset_items.preview_path column: "},
    {"mime_type", "ALTER TABLE asset_items ADD COLUMN mime_type TEXT", "Failed to add asset_items.mime_type column: "},
    {"duration_ms", "ALTER TABLE asset_items ADD COLUMN duration_ms INTEGER",
     "Failed to add asset_items.duration_ms column: "},
    {"metadata_json", "ALTER TABLE asset_items ADD COLUMN metadata_json TEXT NOT NULL DEFAULT '{}'",
     "Failed to add asset_items.metadata_json column: "},
}};

// Has no test on the current media_type, so it overwrites whatever a voice item holds.
// build_layout runs it only when the column was absent from the list it read, when the rows have
// just received the default.
constexpr std::string_view kVoiceItemsAreAudio = "UPDATE asset_items SET media_type = 'audio' WHERE category = 'voice'";

// One repair of asset_items: the assignment goes after SET, the condition after WHERE. An
// assignment has to make its own condition false for the row, otherwise the check before the
// updates would find work on every open. The path pairs fill each other in both directions: a row
// with image_path 'a.png' and a blank source_path gets source_path 'a.png', after which the
// reverse update no longer matches it. When both are blank neither update matches.
struct Backfill {
    std::string_view assignment;
    std::string_view condition;
    std::string_view error_prefix;
};

// Each touches only rows that still need it, so running them on every open
// changes nothing once the columns agree.
constexpr std::array<Backfill, 6> kAssetItemsBackfills = {{
    {"media_type = CASE WHEN category = 'voice' THEN 'audio' ELSE 'image' END", "TRIM(COALESCE(media_type, '')) = ''",
     "Failed to backfill asset_items.media_type: "},
    {"source_path = image_path", "TRIM(COALESCE(source_path, '')) = '' AND TRIM(COALESCE(image_path, '')) <> ''",
     "Failed to backfill asset_items.source_path: "},
    {"preview_path = NULLIF(TRIM(preview_image_path), '')",
     "(preview_path IS NULL OR TRIM(COALESCE(preview_path, '')) = '') "
     "AND TRIM(COALESCE(preview_image_path, '')) <> ''",
     "Failed to backfill asset_items.preview_path: "},
    {"image_path = source_path", "TRIM(COALESCE(image_path, '')) = '' AND TRIM(COALESCE(source_path, '')) <> ''",
     "Failed to backfill asset_items.image_path: "},
    {"preview_image_path = COALESCE(preview_path, '')",
     "TRIM(COALESCE(preview_image_path, '')) = '' AND TRIM(COALESCE(preview_path, '')) <> ''",
     "Failed to backfill asset_items.preview_image_path: "},
    {"metadata_json = '{}'", "TRIM(COALESCE(metadata_json, '')) = ''",
     "Failed to backfill asset_items.metadata_json: "},
}};

// The SQL texts built from kAssetItemsBackfills. updates[i] belongs to entry i of that array,
// which run_asset_item_backfills relies on to pick the error prefix for a failed update.
struct BackfillStatements {
    std::array<std::string, kAssetItemsBackfills.size()> updates;
    // One read that tells whether any update would touch a row: each update
    // only makes rows agree, so when none matches, none can start to match.
    std::string any_needed;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and later opens reuse the texts.
const BackfillStatements& backfill_statements() {
    static const BackfillStatements statements = [] {
        BackfillStatements out;
        out.any_needed = "SELECT EXISTS (SELECT 1 FROM asset_items WHERE ";
        for (std::size_t i = 0; i < kAssetItemsBackfills.size(); ++i) {
            const auto& backfill = kAssetItemsBackfills[i];
            // The '{}' in the metadata_json assignment is copied as it stands: fmt reads
            // placeholders in the format string, not in the arguments.
            out.updates[i] = fmt::format("UPDATE asset_items SET {} WHERE {}", backfill.assignment, backfill.condition);
            // The parentheses keep each condition whole, since some contain AND and are joined
            // here with OR. The result has the shape EXISTS (SELECT 1 FROM asset_items WHERE
            // (first) OR (second) ...), which yields 1 or 0.
            out.any_needed += fmt::format("{}({})", i == 0 ? "" : " OR ", backfill.condition);
        }
        out.any_needed += ")";
        return out;
    }();
    return statements;
}

// Every table, index and column of the current layout, by name.
constexpr auto kLayoutTables = std::to_array<std::string_view>({
    "projects",
    "project_image_refs",
    "project_nodes",
    "project_edges",
    "project_history_steps",
    "project_image_ref_sources",
    "project_asset_refs",
    "project_asset_ref_sources",
    "project_graph_stamps",
    "project_index_state",
    "style_template_state",
    "legacy_project_imports",
    "asset_libraries",
    "asset_subcategories",
    "asset_items",
    "asset_image_refs",
    "jimeng_video_queue_jobs",
});
// Holds the indexes of kSchemaScript and the six of kProjectsIndexScript. A new index has to be
// listed here too; otherwise a database without it still counts as current and build_layout is
// never run to create it.
constexpr auto kLayoutIndexes = std::to_array<std::string_view>({
    "idx_project_image_refs_path",
    "idx_project_nodes_project_sort",
    "idx_project_edges_project_sort",
    "idx_project_edges_project_source",
    "idx_project_edges_project_target",
    "idx_project_history_steps_project_timeline",
    "idx_project_image_ref_sources_path",
    "idx_project_image_ref_sources_project",
    "idx_project_image_ref_sources_path_project",
    "idx_project_asset_refs_asset",
    "idx_project_asset_ref_sources_asset",
    "idx_project_asset_ref_sources_project",
    "idx_project_asset_ref_sources_asset_project",
    "idx_asset_libraries_updated_at",
    "idx_asset_subcategories_library_id",
    "idx_asset_items_library_id",
    "idx_asset_items_subcategory_id",
    "idx_asset_image_refs_path",
    "idx_jimeng_video_queue_jobs_project_id",
    "idx_jimeng_video_queue_jobs_project_status",
    "idx_projects_updated_at",
    "idx_projects_asset_library_id",
    "idx_projects_clip_library_id",
    "idx_projects_clip_last_folder_id",
    "idx_projects_linked_script_project_id",
    "idx_projects_linked_ad_project_id",
});
// The 22 columns of the CREATE TABLE text plus the five that only kEnsuredColumns adds, which
// makes 27.
constexpr auto kLayoutProjectsColumns = std::to_array<std::string_view>({
    "id",
    "name",
    "project_type",
    "asset_library_id",
    "clip_library_id",
    "clip_last_folder_id",
    "linked_script_project_id",
    "linked_ad_project_id",
    "cover_mode",
    "cover_source_node_id",
    "cover_preview_path",
    "cover_topology_json",
    "created_at",
    "updated_at",
    "node_count",
    "nodes_json",
    "edges_json",
    "viewport_json",
    "history_json",
    "color_labels_json",
    "script_welcome_skipped",
    "quorvane_state_json",
    "persistence_version",
    "graph_revision",
    "graph_updated_at",
    "graph_backup_updated_at",
    "graph_backup_dirty",
});
constexpr auto kLayoutStyleTemplateColumns =
    std::to_array<std::string_view>({"id", "categories_json", "templates_json", "updated_at"});
// The 18 columns of the CREATE TABLE text, six of which kAssetItemsColumns can also add to an
// older table.
constexpr auto kLayoutAssetItemsColumns = std::to_array<std::string_view>({
    "id",
    "library_id",
    "category",
    "media_type",
    "subcategory_id",
    "name",
    "description",
    "tags_json",
    "source_path",
    "preview_path",
    "mime_type",
    "duration_ms",
    "metadata_json",
    "image_path",
    "preview_image_path",
    "aspect_ratio",
    "created_at",
    "updated_at",
});

// Turns {"id", "name"} into 'id', 'name' for an IN list. Quotes inside a name are not escaped, so
// the names must not contain any.
std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::string_view name : names) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
    return out;
}

// Counts the present names of the layout in one read (names come from the
// constants above only).
const std::string& layout_count_sql() {
    static const std::string sql = fmt::format(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ({}))"
        " + (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ({}))"
        " + (SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name IN ({}))"
        " + (SELECT COUNT(*) FROM pragma_table_info('style_template_state') WHERE name IN ({}))"
        " + (SELECT COUNT(*) FROM pragma_table_info('asset_items') WHERE name IN ({}))",
        quoted_list(kLayoutTables), quoted_list(kLayoutIndexes), quoted_list(kLayoutProjectsColumns),
        quoted_list(kLayoutStyleTemplateColumns), quoted_list(kLayoutAssetItemsColumns));
    return sql;
}

// The sum a complete layout gives: 17 tables, 26 indexes and 27, 4 and 18 columns, 92 in all.
// Taken from the list sizes, it follows any edit to them. A listed name that build_layout does not
// create would keep the count short and make every open go through the whole build.
constexpr std::int64_t kLayoutNameCount = kLayoutTables.size() + kLayoutIndexes.size() + kLayoutProjectsColumns.size() +
                                          kLayoutStyleTemplateColumns.size() + kLayoutAssetItemsColumns.size();

std::string with_cause(std::string_view prefix, const sqlite::DbError& error) {
    return std::string(prefix) + error.text();
}

// Two opens of an old database may race: the other connection can add the
// column between our check and our ALTER. The column is then there, so the
// failed ALTER is no failure of the migration.
bool column_added_meanwhile(sqlite::Database& db, SqlName table, std::string_view column) {
    // If this second look fails too, the answer is false, and the caller reports the error of its
    // ALTER.
    auto columns = list_table_columns(db, table);
    return columns && columns->contains(std::string(column));
}

// Adds each listed column that is not in the set the caller read from the same table. The set is
// not refreshed between statements, so a column must appear only once in a list. Stops at the
// first real failure; columns added before it stay.
base::Status add_missing_columns(sqlite::Database& db, SqlName table, const std::set<std::string>& existing,
                                 std::span<const AddedColumn> columns) {
    for (const auto& added : columns) {
        if (existing.contains(std::string(added.column))) continue;
        auto altered = db.execute(added.statement);
        // The columns are read again only after a failed ALTER, so the usual path costs no extra
        // query.
        if (!altered && !column_added_meanwhile(db, table, added.column))
            return std::unexpected(with_cause(added.error_prefix, altered.error()));
    }
    return {};
}

// Filled in by the video library, which owns those tables.
base::HookSlot<SchemaStep>& video_task_schema_step() {
    // A local static is created on first use, so the step can be set during another source file's
    // static initialisation without depending on the order in which files are initialised.
    static base::HookSlot<SchemaStep> slot;
    return slot;
}

}  // namespace

base::Result<std::set<std::string>> list_table_columns(sqlite::Database& db, SqlName table_name) {
    const std::string_view table = table_name.text();
    const std::string schema_error = fmt::format("Failed to inspect {} schema: ", table);
    const std::string query_error = fmt::format("Failed to inspect {} columns: ", table);
    const std::string row_error = fmt::format("Failed to read {} column name: ", table);
    // Every failed step is the query's failure; only a column read is the row's.
    const sqlite::QueryTexts texts{schema_error, query_error, query_error};
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, fmt::format("PRAGMA table_info({})", table), texts));
    std::set<std::string> names;
    RETURN_IF_ERROR(sqlite::for_each_row(statement, texts, [&](const sqlite::Statement& row) -> base::Status {
        // table_info returns the column's position in field 0 and its name in field 1.
        auto name = row.text(1);
        if (!name) return sqlite::fail_with(row_error, name.error());
        names.insert(std::move(*name));
        return {};
    }));
    return names;
}

// Adds the column unless the table already has it; calling it again changes nothing. Reads the
// table's columns on each call.
base::Status ensure_table_column(sqlite::Database& db, SqlName table, SqlName column, SqlName declaration) {
    // A quoted name (a reserved word such as "group") is listed by
    // table_info without its quotes.
    std::string_view bare = column.text();
    while (bare.starts_with('"')) bare.remove_prefix(1);
    while (bare.ends_with('"')) bare.remove_suffix(1);
    auto existing = list_table_columns(db, table);
    RETURN_IF_ERROR(existing);
    if (existing->contains(std::string(bare))) return {};
    // The ALTER keeps the name as given, quotes included, while the lookups and the message use
    // the bare one: "group" in quotes is needed in the SQL, but table_info lists it as group.
    auto altered =
        db.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table.text(), column.text(), declaration.text()));
    if (!altered && !column_added_meanwhile(db, table, bare))
        return std::unexpected(
            fmt::format("Failed to add {}.{} column: {}", table.text(), bare, altered.error().text()));
    return {};
}

// True only when the read succeeds and finds all 92 names. A failed read counts as not current, so
// the caller goes on to build_layout, whose statements can run on any layout and report their own
// errors.
bool project_database_layout_is_current(sqlite::Database& db) {
    auto row = first_row(db, layout_count_sql());
    if (!row) return false;
    auto count = row->integer(0);
    return count && *count == kLayoutNameCount;
}

namespace {

// Creates what is missing and adds the missing columns; on a current layout
// every statement here is a no-op.
base::Status build_layout(sqlite::Database& db) {
    // CREATE ... IF NOT EXISTS leaves an existing table untouched even when its columns differ, so
    // the column steps below are what upgrade an older one.
    for (std::string_view statement : kSchemaScript) {
        if (auto created = db.execute(statement); !created)
            return std::unexpected(with_cause("Failed to initialize projects table: ", created.error()));
    }
    for (const auto& migration : kEnsuredColumns) {
        RETURN_IF_ERROR(ensure_table_column(db, migration.table, migration.column, migration.declaration));
    }
    // Read after the kEnsuredColumns loop, so the set already includes the columns that loop
    // added.
    auto project_columns = list_table_columns(db, "projects");
    RETURN_IF_ERROR(project_columns);
    RETURN_IF_ERROR(add_missing_columns(db, "projects", *project_columns, kProjectsColumns));
    for (std::string_view statement : kProjectsIndexScript) {
        if (auto created = db.execute(statement); !created)
            return std::unexpected(with_cause("Failed to initialize project indexes: ", created.error()));
    }
    auto asset_columns = list_table_columns(db, "asset_items");
    RETURN_IF_ERROR(asset_columns);
    // Taken from the set read before the ALTERs. A new database has media_type from its CREATE
    // TABLE, so this is false there.
    const bool media_type_was_missing = !asset_columns->contains("media_type");
    RETURN_IF_ERROR(add_missing_columns(db, "asset_items", *asset_columns, kAssetItemsColumns));
    if (media_type_was_missing) {
        // The new column's default is 'image', which would hide the blank
        // media type the backfill turns into 'audio' for voice items; items
        // that predate the column get the type the backfill intends.
        if (auto typed = db.execute(kVoiceItemsAreAudio); !typed)
            return std::unexpected(with_cause("Failed to backfill asset_items.media_type: ", typed.error()));
    }
    return {};
}

// Skipped after one read when no row needs any of them, so that an open does
// not take the write lock six times for nothing.
base::Status run_asset_item_backfills(sqlite::Database& db) {
    const auto& statements = backfill_statements();
    // A failed read is not returned as an error: control falls through to the updates, which do
    // nothing to rows that already agree and report a lasting problem under their own prefix.
    if (auto needed = first_row(db, statements.any_needed); needed) {
        auto any = needed->integer(0);
        if (any && *any == 0) return {};
    }
    // The first update that fails ends the loop. No transaction is opened here, so unless the
    // caller holds one, the updates before it remain in place.
    for (std::size_t i = 0; i < kAssetItemsBackfills.size(); ++i) {
        if (auto filled = db.execute(statements.updates[i]); !filled)
            return std::unexpected(with_cause(kAssetItemsBackfills[i].error_prefix, filled.error()));
    }
    return {};
}

}  // namespace

// Meant to run on every open: with a current layout it costs the count query and the check for
// rows to repair, plus whatever the last two steps do. The backfills cannot come first, because
// their SQL names columns such as source_path and metadata_json that an older asset_items gets
// from build_layout.
base::Status init_project_database_schema(sqlite::Database& db) {
    if (!project_database_layout_is_current(db)) {
        RETURN_IF_ERROR(build_layout(db));
    }
    RETURN_IF_ERROR(run_asset_item_backfills(db));
    RETURN_IF_ERROR(backfill_project_asset_refs(db));
    // Looked up at each call, so a step set later applies from the next open on. With none set,
    // the schema is complete without it. It runs whether or not the layout was already current, so
    // it has to tolerate being repeated.
    if (auto step = video_task_schema_step().get()) {
        RETURN_IF_ERROR(step(db));
    }
    return {};
}

// Call this before opening a database that needs the video task tables; an open that has already
// finished is not revisited.
void set_video_task_schema_step(SchemaStep step) {
    video_task_schema_step().set(std::move(step));
}

namespace {

// The layout above is the app's own: an adoption or restore accepts it, and
// every older layout this code upgrades.
const bool kSchemaDeclared = [] {
    storage::declare_core_schema_maker(&init_project_database_schema);
    return true;
}();

}  // namespace

}  // namespace quorvane::project
