/*
 * Looks up single rows and single values in the project database and copies them into plain
 * structs, strings or counts. A query binds at most one parameter and takes the first result row.
 * The struct readers then fetch columns by position, so a SELECT list and its reader must change
 * together. A failed lookup or read is returned as the error, and no partly filled struct gets
 * out. The subcategory and library readers also take a statement from outside, which must select
 * the same columns in the same order.
 */
#include "project/queries.hpp"

namespace quorvane::project {
namespace {

// The multi-line texts keep their line feeds and indentation: callers and
// tests compare them by length and content.
constexpr std::string_view kProjectsReferencingAssetTextSql =
    "\n                SELECT id, nodes_json, history_json\n                FROM projects\n"
    "                WHERE id = ?1\n                ";
// Differs from the text for update only in its indentation: four spaces fewer on each of five
// lines, hence 150 against 170 bytes. Both feed read_asset_subcategory_row and need its column
// order.
constexpr std::string_view kCreatedAssetSubcategorySql =
    "\n        SELECT id, library_id, category, name, created_at, updated_at\n        FROM asset_subcategories\n"
    "        WHERE id = ?1\n        LIMIT 1\n        ";
constexpr std::string_view kAssetSubcategoryForUpdateSql =
    "\n            SELECT id, library_id, category, name, created_at, updated_at\n"
    "            FROM asset_subcategories\n            WHERE id = ?1\n            LIMIT 1\n            ";
constexpr std::string_view kAssetLibraryRowSql =
    "\n        SELECT id, name, created_at, updated_at\n        FROM asset_libraries\n        WHERE id = ?1\n"
    "        LIMIT 1\n        ";
constexpr std::string_view kAssetItemLibraryIdForDeleteSql =
    "\n            SELECT library_id\n            FROM asset_items\n            WHERE id = ?1\n"
    "            LIMIT 1\n            ";
// A blank or NULL media_type falls back to 'audio' or 'image', so only a row that says 'model'
// itself can match. The path compared is the trimmed source_path, or image_path when that is
// blank: a source_path of two spaces and an image_path of "m.glb" match "m.glb". Among several
// matches the latest updated_at wins.
constexpr std::string_view kModelAssetItemBySourceSql =
    "\n                SELECT id\n                FROM asset_items\n"
    "                WHERE COALESCE(NULLIF(TRIM(media_type), ''), CASE WHEN category = 'voice' THEN 'audio' "
    "ELSE 'image' END) = 'model'\n"
    "                  AND COALESCE(NULLIF(TRIM(source_path), ''), image_path) = ?1\n"
    "                ORDER BY updated_at DESC\n                LIMIT 1\n                ";
// The column order is the index order, 0 to 7, that query_generation_job_row reads.
constexpr std::string_view kGenerationJobRowSql =
    "\n            SELECT\n              job_id,\n              provider_id,\n              status,\n"
    "              resumable,\n              external_task_id,\n              external_task_meta_json,\n"
    "              result,\n              error\n            FROM ai_generation_jobs\n"
    "            WHERE job_id = ?1\n            LIMIT 1\n            ";

// A changed length stops the build, so an edit to a text needs its number updated too; an edit
// that keeps the length goes unnoticed. Each line feed counts as one byte and the terminating null
// is not counted.
static_assert(kProjectsReferencingAssetTextSql.size() == 129);
static_assert(kCreatedAssetSubcategorySql.size() == 150);
static_assert(kAssetSubcategoryForUpdateSql.size() == 170);
// By line, with line feed and indentation: 48 + 29 + 22 + 16, plus 9 for the last, empty line,
// makes 124.
static_assert(kAssetLibraryRowSql.size() == 124);
static_assert(kAssetItemLibraryIdForDeleteSql.size() == 118);
static_assert(kModelAssetItemBySourceSql.size() == 351);
static_assert(kGenerationJobRowSql.size() == 327);

// The statement passed in must take the id as ?1 and select the six columns in the order
// read_asset_subcategory_row expects.
sqlite::DbResult<AssetSubcategoryRow> read_subcategory(sqlite::Database& db, std::string_view sql,
                                                       std::string_view id) {
    auto row = first_row(db, sql, id);
    RETURN_IF_ERROR(row);
    return read_asset_subcategory_row(*row);
}

}  // namespace

sqlite::DbResult<AssetSubcategoryRow> read_asset_subcategory_row(const sqlite::Statement& row) {
    AssetSubcategoryRow out;
    // The result of the chained reads is known only from finish(), so `out` is not to be used
    // before that has been checked.
    auto read = sqlite::RowReader(row)
                    .text(0, out.id)
                    .text(1, out.library_id)
                    .text(2, out.category)
                    .text(3, out.name)
                    .integer(4, out.created_at)
                    .integer(5, out.updated_at)
                    .finish();
    RETURN_IF_ERROR(read);
    return out;
}

// Gives 0 or 1, as table names are unique in a schema. It reads only the schema table and so works
// on a database that has no projects table yet.
sqlite::DbResult<std::int64_t> count_projects_tables(sqlite::Database& db) {
    return first_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'projects'");
}

// Without a projects table this is an error, not 0; count_projects_tables can tell the two cases
// apart.
sqlite::DbResult<std::int64_t> count_project_rows(sqlite::Database& db) {
    return first_integer(db, "SELECT COUNT(*) FROM projects");
}

// SQLite answers with the single row "ok" when it finds nothing wrong, and otherwise with rows
// that describe problems, of which only the first is returned. The caller has to compare the text,
// since a damaged database can still give a successful result.
sqlite::DbResult<std::string> read_quick_check_result(sqlite::Database& db) {
    return first_text(db, "PRAGMA quick_check");
}

// Selects by project id alone: no asset text is compared here, and both JSON columns are returned
// unparsed for the caller to search.
sqlite::DbResult<ProjectAssetTextRow> query_projects_referencing_asset_text(sqlite::Database& db,
                                                                            std::string_view project_id) {
    auto row = first_row(db, kProjectsReferencingAssetTextSql, project_id);
    RETURN_IF_ERROR(row);
    ProjectAssetTextRow out;
    auto read = sqlite::RowReader(*row).text(0, out.id).text(1, out.nodes_json).text(2, out.history_json).finish();
    RETURN_IF_ERROR(read);
    return out;
}

sqlite::DbResult<std::string> query_asset_subcategory_library_id(sqlite::Database& db,
                                                                 std::string_view subcategory_id) {
    return first_text(db, "SELECT library_id FROM asset_subcategories WHERE id = ?1 LIMIT 1", subcategory_id);
}

sqlite::DbResult<AssetSubcategoryRow> query_created_asset_subcategory(sqlite::Database& db,
                                                                      std::string_view subcategory_id) {
    return read_subcategory(db, kCreatedAssetSubcategorySql, subcategory_id);
}

sqlite::DbResult<AssetSubcategoryRow> query_asset_subcategory_for_update(sqlite::Database& db,
                                                                         std::string_view subcategory_id) {
    return read_subcategory(db, kAssetSubcategoryForUpdateSql, subcategory_id);
}

// The timestamps sit at columns 2 and 3 here, not 4 and 5 as in a subcategory row, so the two
// readers cannot share a SELECT list.
sqlite::DbResult<AssetLibraryRow> read_asset_library_row(const sqlite::Statement& row) {
    AssetLibraryRow out;
    auto read = sqlite::RowReader(row)
                    .text(0, out.id)
                    .text(1, out.name)
                    .integer(2, out.created_at)
                    .integer(3, out.updated_at)
                    .finish();
    RETURN_IF_ERROR(read);
    return out;
}

sqlite::DbResult<AssetLibraryRow> query_asset_library_row(sqlite::Database& db, std::string_view library_id) {
    auto row = first_row(db, kAssetLibraryRowSql, library_id);
    RETURN_IF_ERROR(row);
    return read_asset_library_row(*row);
}

sqlite::DbResult<std::string> query_asset_item_library_id(sqlite::Database& db, std::string_view asset_item_id) {
    return first_text(db, "SELECT library_id FROM asset_items WHERE id = ?1 LIMIT 1", asset_item_id);
}

// Asks for the same column by the same key as query_asset_item_library_id; only the layout of the
// SQL text differs.
sqlite::DbResult<std::string> query_asset_item_library_id_for_delete(sqlite::Database& db,
                                                                     std::string_view asset_item_id) {
    return first_text(db, kAssetItemLibraryIdForDeleteSql, asset_item_id);
}

// The argument is bound as given, while the stored source_path is trimmed. An argument with spaces
// around it can therefore match only through image_path.
sqlite::DbResult<std::string> query_model_asset_item_by_source(sqlite::Database& db, std::string_view source_path) {
    return first_text(db, kModelAssetItemBySourceSql, source_path);
}

sqlite::DbResult<GenerationJobRow> query_generation_job_row(sqlite::Database& db, std::string_view job_id) {
    auto row = first_row(db, kGenerationJobRowSql, job_id);
    RETURN_IF_ERROR(row);
    GenerationJobRow out;
    // Columns 4 to 7 are read as optional, so a job without an external task, result or error is
    // still a valid row.
    auto read = sqlite::RowReader(*row)
                    .text(0, out.job_id)
                    .text(1, out.provider_id)
                    .text(2, out.status)
                    .integer(3, out.resumable)
                    .optional_text(4, out.external_task_id)
                    .optional_text(5, out.external_task_meta_json)
                    .optional_text(6, out.result)
                    .optional_text(7, out.error)
                    .finish();
    RETURN_IF_ERROR(read);
    return out;
}

}  // namespace quorvane::project
