/*
 * Deletes an item in two phases. The first is one write transaction that removes the image
 * references and the row and touches the owning library; the second passes detach_asset_from_node
 * as a callback to the shared project rewrite. The second phase starts only after the first has
 * committed, so an error from it reaches the caller although the item is already gone.
 */
#include "assets/item_delete.hpp"

#include "assets/library.hpp"
#include "assets/project_sync.hpp"
#include "base/time.hpp"
#include "project/database.hpp"
#include "project/queries.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::assets {

bool detach_asset_from_node(codec::Json& node, std::string_view asset_id) {
    if (!node_bound_to_asset(node, asset_id)) return false;
    codec::Json& data = node["data"];
    bool changed = false;
    // The |= keeps the loop going after a key reports a change, so all four are nulled and the
    // result tells whether at least one was.
    for (std::string_view key : {"assetId", "assetLibraryId", "assetName", "assetCategory"})
        changed |= set_data_null(data, key);
    return changed;
}

base::Status detach_asset_from_projects(const shell::AppHandle& app, sqlite::Database& db, std::string_view asset_id) {
    // The stored media paths of a detached node are written back as they
    // are: only the binding is cut.
    static constexpr ProjectRewrite kDetach{
        "detach", "Failed to begin asset detach transaction: ", "Failed to update detached project nodes: ",
        "Failed to commit asset detach transaction: ", false};
    return rewrite_projects_using_asset(
        app, db, asset_id, [asset_id](codec::Json& node) { return detach_asset_from_node(node, asset_id); }, kDetach);
}

base::Status delete_asset_item(const shell::AppHandle& app, std::string_view item_id) {
    {
        // This handle and the transaction live only in the inner block; the detach below opens its
        // own.
        ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
        RETURN_IF_ERROR(wait_for_asset_project_lookup(app));
        // Read while the row still exists: after the delete nothing would tell which library to
        // touch.
        auto library_id = project::query_asset_item_library_id_for_delete(db, item_id);
        if (!library_id) return sqlite::fail_with("Failed to load asset item for delete: ", library_id.error());
        const std::int64_t now = base::current_time_millis();
        ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin asset item delete transaction: "));
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), "DELETE FROM asset_image_refs WHERE asset_id = ?1",
                                              "Failed to delete asset image refs: ", item_id));
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), "DELETE FROM asset_items WHERE id = ?1",
                                              "Failed to delete asset item: ", item_id));
        // The lenient touch lets an item be deleted even when its library row is missing.
        RETURN_IF_ERROR(touch_asset_library_if_present(transaction.writer(), *library_id, now));
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item delete transaction: "));
    }
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    return detach_asset_from_projects(app, db, item_id);
}

}  // namespace quorvane::assets
