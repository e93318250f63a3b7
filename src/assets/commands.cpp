#include "assets/commands.hpp"

#include "assets/library.hpp"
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
    registry.add("delete_asset_library",
                 [](const AppHandle& app, std::string library_id) { return delete_asset_library(app, library_id); });
    registry.add("create_asset_subcategory", [](const AppHandle& app, CreateAssetSubcategoryPayload payload) {
        return create_asset_subcategory(app, payload);
    });
    registry.add("update_asset_subcategory", [](const AppHandle& app, UpdateAssetSubcategoryPayload payload) {
        return update_asset_subcategory(app, payload);
    });
    registry.add("delete_asset_subcategory", [](const AppHandle& app, std::string subcategory_id) {
        return delete_asset_subcategory(app, subcategory_id);
    });
}

}  // namespace quorvane::assets
