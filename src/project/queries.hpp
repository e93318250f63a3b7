#pragma once
// Single-row reads of projects.db that other subsystems run: one fixed
// statement each, parameters bound as text to ?1.., the first row read by
// position with strict column types. No row gives DbError::Kind::NoRows; the
// callers word failures in their own texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace quorvane::project {

struct ProjectAssetTextRow {
    std::string id;
    std::string nodes_json;
    std::string history_json;
    friend bool operator==(const ProjectAssetTextRow&, const ProjectAssetTextRow&) = default;
};

struct AssetSubcategoryRow {
    std::string id;
    std::string library_id;
    std::string category;
    std::string name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const AssetSubcategoryRow&, const AssetSubcategoryRow&) = default;
};

struct AssetLibraryRow {
    std::string id;
    std::string name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const AssetLibraryRow&, const AssetLibraryRow&) = default;
};

struct GenerationJobRow {
    std::string job_id;
    std::string provider_id;
    std::string status;
    std::int64_t resumable = 0;
    std::optional<std::string> external_task_id;
    std::optional<std::string> external_task_meta_json;
    std::optional<std::string> result;
    std::optional<std::string> error;
    friend bool operator==(const GenerationJobRow&, const GenerationJobRow&) = default;
};

// Columns 0..5 of a subcategory row: id, library_id, category, name,
// created_at, updated_at.
sqlite::DbResult<AssetSubcategoryRow> read_asset_subcategory_row(const sqlite::Statement& row);
// Columns 0..3 of a library row: id, name, created_at, updated_at.
sqlite::DbResult<AssetLibraryRow> read_asset_library_row(const sqlite::Statement& row);

sqlite::DbResult<std::int64_t> count_projects_tables(sqlite::Database& db);
sqlite::DbResult<std::int64_t> count_project_rows(sqlite::Database& db);
// The first line that PRAGMA quick_check answers ("ok" for a sound file).
sqlite::DbResult<std::string> read_quick_check_result(sqlite::Database& db);
sqlite::DbResult<ProjectAssetTextRow> query_projects_referencing_asset_text(sqlite::Database& db,
                                                                            std::string_view project_id);
sqlite::DbResult<std::string> query_asset_subcategory_library_id(sqlite::Database& db, std::string_view subcategory_id);
sqlite::DbResult<AssetSubcategoryRow> query_created_asset_subcategory(sqlite::Database& db,
                                                                      std::string_view subcategory_id);
sqlite::DbResult<AssetSubcategoryRow> query_asset_subcategory_for_update(sqlite::Database& db,
                                                                         std::string_view subcategory_id);
sqlite::DbResult<AssetLibraryRow> query_asset_library_row(sqlite::Database& db, std::string_view library_id);
sqlite::DbResult<std::string> query_asset_item_library_id(sqlite::Database& db, std::string_view asset_item_id);
sqlite::DbResult<std::string> query_asset_item_library_id_for_delete(sqlite::Database& db,
                                                                     std::string_view asset_item_id);
// The newest model item whose source path (trimmed source_path, else the
// legacy image_path) equals the given one exactly.
sqlite::DbResult<std::string> query_model_asset_item_by_source(sqlite::Database& db, std::string_view source_path);
// A row of ai_generation_jobs (the image-job runner's own table).
sqlite::DbResult<GenerationJobRow> query_generation_job_row(sqlite::Database& db, std::string_view job_id);

// A NoRows failure as "no value"; every other failure stays a failure.
template <class T>
sqlite::DbResult<std::optional<T>> optional_row(sqlite::DbResult<T> row) {
    if (row) return std::optional<T>(std::move(*row));
    if (row.error().is_no_rows()) return std::optional<T>();
    return std::unexpected(std::move(row.error()));
}

}  // namespace quorvane::project
