/*
 * Binds the names of the asset commands to the functions that carry them out. Each handler
 * declares, after the app handle, the arguments its command takes, and returns the function's
 * result, so the work and its errors stay in the functions. Deleting a library is the one command
 * here wrapped in progress reporting. A command's name is what a caller asks for, so renaming one
 * means changing its callers too.
 */
#include "assets/commands.hpp"

#include "assets/item_delete.hpp"
#include "assets/item_upsert.hpp"
#include "assets/library.hpp"
#include "assets/listing.hpp"
#include "assets/preview_repair.hpp"
#include "assets/subcategory.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"

namespace quorvane::assets {

void register_assets_commands(ipc::CommandRegistry& registry) {
    using shell::AppHandle;
    registry.add("create_asset_library", [](const AppHandle& app, CreateAssetLibraryPayload payload) {
        return create_asset_library(app, payload);
    });
    registry.add("update_asset_library", [](const AppHandle& app, UpdateAssetLibraryPayload payload) {
        return update_asset_library(app, payload);
    });
    registry.add("delete_asset_library", [](const AppHandle& app, std::string library_id) {
        // The progress object lives on this handler's stack, so the pointer passed on is good only
        // until the handler returns. The deletion runs to its end before finish receives its
        // result, and what finish returns is the command's answer.
        storage::WorkProgress progress(app, "delete_asset_library", kAssetLibraryProgressEvent);
        return progress.finish(delete_asset_library(app, library_id, &progress));
    });
    registry.add("create_asset_subcategory", [](const AppHandle& app, CreateAssetSubcategoryPayload payload) {
        return create_asset_subcategory(app, payload);
    });
    registry.add("update_asset_subcategory", [](const AppHandle& app, UpdateAssetSubcategoryPayload payload) {
        return update_asset_subcategory(app, payload);
    });
    registry.add("delete_asset_subcategory", [](const AppHandle& app, std::string subcategory_id) {
        return delete_asset_subcategory(app, subcategory_id);
    });
    registry.add("list_asset_libraries", [](const AppHandle& app) { return list_asset_libraries(app); });
    registry.add("create_asset_item", [](const AppHandle& app, AssetItemMutationPayload payload) {
        return create_asset_item(app, std::move(payload));
    });
    registry.add("update_asset_item", [](const AppHandle& app, AssetItemMutationPayload payload) {
        return update_asset_item(app, payload);
    });
    registry.add("delete_asset_item",
                 [](const AppHandle& app, std::string item_id) { return delete_asset_item(app, item_id); });
    registry.add("repair_asset_item_preview",
                 [](const AppHandle& app, std::string item_id, std::optional<std::uint32_t> max_preview_dimension) {
                     // The dimension is optional and passed on as it came, so the repair function
                     // itself deals with a missing one.
                     return repair_asset_item_preview(app, item_id, max_preview_dimension);
                 });
}

}  // namespace quorvane::assets
