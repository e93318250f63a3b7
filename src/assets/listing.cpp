#include "assets/listing.hpp"

#include <map>
#include <unordered_map>

#include "assets/item_files.hpp"
#include "assets/item_load.hpp"
#include "assets/paths.hpp"
#include "assets/project_sync.hpp"
#include "project/database.hpp"
#include "project/media_fields.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

sqlite::DbResult<AssetLibraryRecord> read_library_row(const sqlite::Statement& row) {
    auto library = project::read_asset_library_row(row);
    RETURN_IF_ERROR(library);
    return AssetLibraryRecord{library->id, library->name, library->created_at, library->updated_at, {}, {}};
}

template <class T>
std::unordered_map<std::string, std::vector<T>> group_by_library(std::vector<T> rows) {
    std::unordered_map<std::string, std::vector<T>> groups;
    for (T& row : rows) groups[row.library_id].push_back(std::move(row));
    return groups;
}

// The folders of one listing, computed once: the media folder list, the
// preview folder and each media type's originals folder.
class ListingFolders {
public:
    static base::Result<ListingFolders> load(const shell::AppHandle& app) {
        ListingFolders folders(app);
        ASSIGN_OR_RETURN(folders.media_dirs_, storage::list_storage_media_dirs(app));
        ASSIGN_OR_RETURN(folders.previews_, asset_previews_dir(app));
        return folders;
    }
    base::Result<ItemStorageFolders> for_media_type(const std::string& media_type) {
        auto known = originals_.find(media_type);
        if (known == originals_.end()) {
            ASSIGN_OR_RETURN(auto dir, asset_originals_dir(*app_, media_type));
            known = originals_.emplace(media_type, std::move(dir)).first;
        }
        return ItemStorageFolders{known->second, media_dirs_, previews_};
    }

private:
    explicit ListingFolders(const shell::AppHandle& app) : app_(&app) {}
    const shell::AppHandle* app_;
    std::vector<std::filesystem::path> media_dirs_;
    std::filesystem::path previews_;
    std::map<std::string, std::filesystem::path> originals_;
};

// Brings one item's files into storage when they lie outside it or moved
// with an earlier root. Stored paths are compared in stored form, so an item
// whose files stay where they are is neither written nor synced.
base::Status migrate_item(const shell::AppHandle& app, sqlite::Database& db, const project::StorageUris& uris,
                          ListingFolders& listing, AssetItemRecord& item) {
    ASSIGN_OR_RETURN(const auto folders, listing.for_media_type(item.media_type));
    const std::string local_source(
        base::trim_unicode_white_space(uris.to_local(base::trim_unicode_white_space(item.source_path))));
    std::optional<std::string> local_preview = trim_optional_text(item.preview_path);
    if (local_preview) local_preview = uris.to_local(*local_preview);

    ASSIGN_OR_RETURN(const std::string source,
                     settle_asset_file(app, local_source, folders, item.media_type, ItemFileRole::Source));
    std::optional<std::string> preview;
    if (local_preview) {
        ASSIGN_OR_RETURN(preview,
                         settle_asset_file(app, *local_preview, folders, item.media_type, ItemFileRole::Preview));
    }
    const std::string source_ref = uris.to_storage(source);
    const std::optional<std::string> preview_ref = preview ? std::optional(uris.to_storage(*preview)) : std::nullopt;
    if (source_ref == item.source_path && preview_ref == item.preview_path) return {};

    ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin asset item migration transaction: "));
    ASSIGN_OR_RETURN(const bool written, update_asset_item_paths_if_unchanged(db, item.id, source_ref, preview_ref,
                                                                              item.source_path, item.preview_path));
    if (!written) {
        // Another writer changed the item since it was read: its change
        // stands, and the item is answered as it now is.
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item migration transaction: "));
        ASSIGN_OR_RETURN(item, load_asset_item(db, item.id));
        return {};
    }
    RETURN_IF_ERROR(replace_asset_item_image_refs(db, item.id, source, preview));
    RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item migration transaction: "));
    item.source_path = source;
    item.preview_path = preview;
    return sync_asset_into_projects(app, db, item);
}

}  // namespace

base::Result<std::vector<AssetLibraryRecord>> list_asset_libraries(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    ASSIGN_OR_RETURN(auto libraries,
                     sqlite::read_all_rows<AssetLibraryRecord>(
                         db, "SELECT id, name, created_at, updated_at FROM asset_libraries ORDER BY updated_at DESC",
                         {"Failed to prepare asset libraries query: ", "Failed to query asset libraries: ",
                          "Failed to read asset library: "},
                         read_library_row));
    ASSIGN_OR_RETURN(auto subcategories,
                     sqlite::read_all_rows<AssetSubcategoryRecord>(
                         db,
                         "SELECT id, library_id, category, name, created_at, updated_at FROM asset_subcategories "
                         "ORDER BY category ASC, name COLLATE NOCASE ASC",
                         {"Failed to prepare all asset subcategories query: ",
                          "Failed to query all asset subcategories: ", "Failed to read asset subcategory row: "},
                         read_asset_subcategory_row));
    ASSIGN_OR_RETURN(auto items, sqlite::read_all_rows<AssetItemRecord>(
                                     db, kAllAssetItemsSql,
                                     {"Failed to prepare all asset items query: ", "Failed to query all asset items: ",
                                      "Failed to read asset item row: "},
                                     read_asset_item_row));
    auto subcategories_by_library = group_by_library(std::move(subcategories));
    auto items_by_library = group_by_library(std::move(items));
    // Rows whose library does not exist stay in the maps and are dropped.
    for (AssetLibraryRecord& library : libraries) {
        if (auto found = subcategories_by_library.find(library.id); found != subcategories_by_library.end())
            library.subcategories = std::move(found->second);
        if (auto found = items_by_library.find(library.id); found != items_by_library.end())
            library.items = std::move(found->second);
    }

    const project::StorageUris uris(app);
    ASSIGN_OR_RETURN(auto folders, ListingFolders::load(app));
    for (AssetLibraryRecord& library : libraries) {
        for (AssetItemRecord& item : library.items) RETURN_IF_ERROR(migrate_item(app, db, uris, folders, item));
    }
    for (AssetLibraryRecord& library : libraries) {
        for (AssetItemRecord& item : library.items) localize_asset_item_paths(uris, item);
    }
    return libraries;
}

}  // namespace quorvane::assets
