/*
 * Creates, renames and deletes subcategory rows, and touches the owning library in the same write
 * transaction, so both changes commit together or not at all. Each function opens its own project
 * database and takes one timestamp for its whole change. Create generates the id and reloads the
 * row over a second connection, while update and delete first read the existing row to learn its
 * library. An error before commit_write returns without reaching it.
 */
#include "assets/subcategory.hpp"

#include "assets/library.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"

namespace quorvane::assets {

base::Result<AssetSubcategoryRecord> create_asset_subcategory(const shell::AppHandle& app,
                                                              const CreateAssetSubcategoryPayload& payload) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    const std::string id = base::new_uuid_v4();
    const std::int64_t now = base::current_time_millis();
    {
        // The enclosing block ends the transaction object's life before the second connection
        // reads.
        ASSIGN_OR_RETURN(auto transaction,
                         project::begin_write(db, "Failed to begin asset subcategory create transaction: "));
        // The library first: a subcategory of a library that is gone is refused.
        RETURN_IF_ERROR(touch_asset_library(transaction.writer(), payload.library_id, now));
        // created_at and updated_at both get now, the value already given to the library, so the
        // times agree.
        RETURN_IF_ERROR(sqlite::run_statement(
            transaction.writer(),
            "INSERT INTO asset_subcategories (id, library_id, category, name, created_at, updated_at) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6)",
            "Failed to create asset subcategory: ", id, payload.library_id, payload.category,
            base::trim_unicode_white_space(payload.name), now, now));
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset subcategory create transaction: "));
    }
    // The answer is what another connection sees, read back after the commit.
    ASSIGN_OR_RETURN(auto reader, project::open_project_database(app));
    auto created = project::query_created_asset_subcategory(reader, id);
    // The insert is already committed, so this failure leaves the row in place; calling create
    // again would insert under a new id.
    if (!created) return sqlite::fail_with("Failed to reload created asset subcategory: ", created.error());
    return std::move(*created);
}

base::Result<AssetSubcategoryRecord> update_asset_subcategory(const shell::AppHandle& app,
                                                              const UpdateAssetSubcategoryPayload& payload) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    // Loaded before anything is written: the answer is built from this row, and its library_id
    // picks the library to touch. A failed load ends the call with no change made.
    auto row = project::query_asset_subcategory_for_update(db, payload.id);
    if (!row) return sqlite::fail_with("Failed to load asset subcategory for update: ", row.error());
    const std::int64_t now = base::current_time_millis();
    // One trimmed copy serves both the UPDATE and the returned record, so the two cannot differ.
    const std::string name(base::trim_unicode_white_space(payload.name));
    ASSIGN_OR_RETURN(auto transaction,
                     project::begin_write(db, "Failed to begin asset subcategory update transaction: "));
    RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(),
                                          "UPDATE asset_subcategories SET name = ?1, updated_at = ?2 WHERE id = ?3",
                                          "Failed to update asset subcategory: ", name, now, payload.id));
    RETURN_IF_ERROR(touch_asset_library_if_present(transaction.writer(), row->library_id, now));
    RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset subcategory update transaction: "));
    // No reload here: the loaded row is reused, and the two columns the UPDATE set are overlaid on
    // it.
    AssetSubcategoryRecord record = std::move(*row);
    record.name = name;
    record.updated_at = now;
    return record;
}

base::Status delete_asset_subcategory(const shell::AppHandle& app, std::string_view subcategory_id) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    // The library id must be read first, since the DELETE below removes the row that holds it.
    auto library_id = project::query_asset_subcategory_library_id(db, subcategory_id);
    if (!library_id) return sqlite::fail_with("Failed to load asset subcategory for delete: ", library_id.error());
    const std::int64_t now = base::current_time_millis();
    ASSIGN_OR_RETURN(auto transaction,
                     project::begin_write(db, "Failed to begin asset subcategory delete transaction: "));
    // Items outlive their subcategory: they are detached before the DELETE, so none is left naming
    // the removed id.
    RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(),
                                          "UPDATE asset_items SET subcategory_id = NULL WHERE subcategory_id = ?1",
                                          "Failed to clear asset subcategory references: ", subcategory_id));
    RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), "DELETE FROM asset_subcategories WHERE id = ?1",
                                          "Failed to delete asset subcategory: ", subcategory_id));
    RETURN_IF_ERROR(touch_asset_library_if_present(transaction.writer(), *library_id, now));
    return project::commit_write(transaction, "Failed to commit asset subcategory delete transaction: ");
}

}  // namespace quorvane::assets
