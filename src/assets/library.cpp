/*
 * Keeps the library rows and the updated_at stamp that changes to their contents raise. Create and
 * update each write in a short transaction and then reload the full record through
 * load_asset_library_record, so the caller gets what the database holds rather than an echo of the
 * payload. Delete clears the dependent tables and the library in one transaction. The two touch
 * functions open no transaction of their own and belong inside the one that changes the contents.
 */
#include "assets/library.hpp"

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/read_transaction.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"

namespace quorvane::assets {
namespace {

// NOCASE folds only ASCII letters: "apple" sorts before "Banana", but accented letters are
// compared as they are.
constexpr std::string_view kLibrarySubcategoriesSql =
    "SELECT id, library_id, category, name, created_at, updated_at FROM asset_subcategories WHERE library_id = ?1 "
    "ORDER BY category ASC, name COLLATE NOCASE ASC";

// The record of a library that the command itself just wrote.
base::Result<AssetLibraryRecord> reload_written_library(sqlite::Database& db, std::string_view id,
                                                        std::string_view missing_text) {
    ASSIGN_OR_RETURN(auto record, load_asset_library_record(db, id));
    // The write has already committed when this fails. For an update it is also the answer to an
    // unknown id: the UPDATE matches no row, which is no error in itself, and the reload then
    // finds nothing.
    if (!record) return base::fail(std::string(missing_text));
    return std::move(*record);
}

}  // namespace

base::Status touch_asset_library(const sqlite::Writer& db, std::string_view library_id, std::int64_t time) {
    RETURN_IF_ERROR(touch_asset_library_if_present(db, library_id, time));
    // changes() reports on the latest statement of the connection, so no other write may come
    // between the touch and this test. SQLite counts matched rows, not altered values: touching
    // twice with the same time still gives 1, and 0 means that no library has the id.
    if (db.changes() == 0) return base::fail("Asset library not found: " + std::string(library_id));
    return {};
}

base::Status touch_asset_library_if_present(const sqlite::Writer& db, std::string_view library_id, std::int64_t time) {
    // An UPDATE that matches nothing succeeds, which is what makes a missing library harmless
    // here.
    return sqlite::run_statement(db, "UPDATE asset_libraries SET updated_at = ?1 WHERE id = ?2",
                                 "Failed to touch asset library: ", time, library_id);
}

base::Result<std::optional<AssetLibraryRecord>> load_asset_library_record(sqlite::Database& db,
                                                                          std::string_view library_id) {
    // One snapshot for the library and its lists (inside the caller's
    // transaction when there is one).
    auto snapshot = sqlite::ReadTransaction::begin(db);
    if (!snapshot) return sqlite::fail_with("Failed to begin read transaction: ", snapshot.error());
    auto row = project::optional_row(project::query_asset_library_row(db, library_id));
    if (!row) return sqlite::fail_with("Failed to load asset library: ", row.error());
    // An unknown id is a success with an empty optional; callers must test both levels. The list
    // queries are skipped.
    if (!*row) return std::optional<AssetLibraryRecord>();
    // The two empty lists at the end are filled by the queries below.
    AssetLibraryRecord record{(*row)->id, (*row)->name, (*row)->created_at, (*row)->updated_at, {}, {}};
    // The three texts are the error prefixes for preparing, running and reading the query, in that
    // order. An error in either list fails the whole load, so a partly filled record is never
    // returned.
    ASSIGN_OR_RETURN(record.subcategories,
                     sqlite::read_all_rows<AssetSubcategoryRecord>(
                         db, kLibrarySubcategoriesSql,
                         {"Failed to prepare asset subcategories query: ", "Failed to query asset subcategories: ",
                          "Failed to read asset subcategory: "},
                         project::read_asset_subcategory_row, library_id));
    ASSIGN_OR_RETURN(
        record.items,
        sqlite::read_all_rows<AssetItemRecord>(
            db, kLibraryAssetItemsSql,
            {"Failed to prepare asset items query: ", "Failed to query asset items: ", "Failed to read asset item: "},
            read_asset_item_row, library_id));
    return std::optional<AssetLibraryRecord>(std::move(record));
}

base::Result<AssetLibraryRecord> create_asset_library(const shell::AppHandle& app,
                                                      const CreateAssetLibraryPayload& payload) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    const std::string id = base::new_uuid_v4();
    // Used for both stamps, so a new library starts with created_at equal to updated_at.
    const std::int64_t now = base::current_time_millis();
    // A view into the payload's text, so the payload must outlive the insert that binds it.
    const std::string_view name = base::trim_unicode_white_space(payload.name);
    constexpr std::string_view prefix = "Failed to create asset library: ";
    {
        // The block ends the write transaction before the reload begins its read snapshot.
        ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, prefix));
        RETURN_IF_ERROR(sqlite::run_statement(
            transaction.writer(),
            "INSERT INTO asset_libraries (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)", prefix, id, name,
            now, now));
        RETURN_IF_ERROR(project::commit_write(transaction, prefix));
    }
    return reload_written_library(db, id, "Created asset library could not be loaded");
}

base::Result<AssetLibraryRecord> update_asset_library(const shell::AppHandle& app,
                                                      const UpdateAssetLibraryPayload& payload) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    const std::int64_t now = base::current_time_millis();
    const std::string_view name = base::trim_unicode_white_space(payload.name);
    constexpr std::string_view prefix = "Failed to update asset library: ";
    {
        ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, prefix));
        // The number of matched rows is not checked here; the reload below is what notices an id
        // that names no library.
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(),
                                              "UPDATE asset_libraries SET name = ?1, updated_at = ?2 WHERE id = ?3",
                                              prefix, name, now, payload.id));
        RETURN_IF_ERROR(project::commit_write(transaction, prefix));
    }
    return reload_written_library(db, payload.id, "Updated asset library could not be loaded");
}

base::Status delete_asset_library(const shell::AppHandle& app, std::string_view library_id,
                                  storage::WorkProgress* progress) {
    // The order matters: the image references are found through asset_items, so they must go while
    // the items still exist, and the library row goes last, after everything that names it.
    // Projects are kept and only lose their binding. Each statement takes the library id as its
    // only parameter, which lets one loop run them all.
    static constexpr struct {
        std::string_view stage;
        std::string_view sql;
        std::string_view failure;
    } kSteps[] = {
        {"image-refs",
         "DELETE FROM asset_image_refs WHERE asset_id IN (SELECT id FROM asset_items WHERE library_id = ?1)",
         "Failed to delete asset image refs for library: "},
        {"items", "DELETE FROM asset_items WHERE library_id = ?1", "Failed to delete asset items for library: "},
        {"subcategories", "DELETE FROM asset_subcategories WHERE library_id = ?1",
         "Failed to delete asset subcategories for library: "},
        {"project-bindings", "UPDATE projects SET asset_library_id = NULL WHERE asset_library_id = ?1",
         "Failed to clear project asset library bindings: "},
        {"library", "DELETE FROM asset_libraries WHERE id = ?1", "Failed to delete asset library: "},
    };
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin asset library delete transaction: "));
    for (const auto& step : kSteps) {
        // Announced before its statement runs, so after a failure the last stage heard is the one
        // that failed.
        if (progress != nullptr) progress->stage(step.stage);
        // A step that matches no rows is no error, so an empty library passes through all five. A
        // failing step returns before the commit below is reached.
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), step.sql, step.failure, library_id));
    }
    return project::commit_write(transaction, "Failed to commit asset library delete transaction: ");
}

}  // namespace quorvane::assets
