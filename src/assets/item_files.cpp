/*
 * Decides which path an item keeps for its source or preview. The caller fills an
 * ItemStorageFolders, with find_moved_item_files adding the files found under another root, and
 * then settles each candidate against it. Settling returns at the first rule that fits and copies
 * a file only when none does.
 */
#include "assets/item_files.hpp"

#include "assets/paths.hpp"
#include "assets/records.hpp"
#include "image/commands.hpp"
#include "image/node_image.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {

base::Result<std::filesystem::path> asset_originals_dir(const shell::AppHandle& app, std::string_view media_type) {
    return storage::resolve_media_output_dir(app, asset_media_persist_context(media_type), "", "original");
}

// Same "original" subfolder as the originals; the preview context is what sets the two apart.
base::Result<std::filesystem::path> asset_previews_dir(const shell::AppHandle& app) {
    return storage::resolve_media_output_dir(app, asset_media_persist_context("image", "preview"), "", "original");
}

base::Status find_moved_item_files(const shell::AppHandle& app, const std::vector<std::string>& candidates,
                                   ItemStorageFolders& folders) {
    ASSIGN_OR_RETURN(auto relocated, storage::relocate_stored_media_paths(app, candidates));
    // Results are matched to candidates by index; a candidate listed twice just overwrites its own
    // entry.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (relocated[i]) folders.found_again.insert_or_assign(candidates[i], std::move(*relocated[i]));
    }
    return {};
}

base::Result<std::string> settle_asset_file(const shell::AppHandle& app, const std::string& candidate,
                                            const ItemStorageFolders& folders, std::string_view media_type,
                                            ItemFileRole role, const storage::MediaWriteOptions& write) {
    // Must come first: a moved file's old path could otherwise pass for a local file outside the
    // originals folder and be sent to the copy step.
    if (auto moved = folders.found_again.find(candidate); moved != folders.found_again.end()) return moved->second;
    // Holds for previews too: one that lies in the originals folder is kept there.
    if (!is_local_file_outside_dir(folders.originals, candidate)) return candidate;
    if (role == ItemFileRole::Preview) {
        // Storing a preview that already lies in the preview folder again
        // would only give the same digest-named file.
        if (folders.previews && !is_local_file_outside_dir(*folders.previews, candidate)) return candidate;
        return image::persist_image_source_into(app, candidate, asset_media_persist_context("image", "preview"), write);
    }
    // Previews have returned by now, so a model item's preview is stored as an image; only its
    // source takes the model writer.
    if (media_type == "model")
        return persist_model_source(app, candidate, asset_media_persist_context(media_type), write);
    return image::persist_image_source_into(app, candidate, asset_media_persist_context(media_type), write);
}

}  // namespace quorvane::assets
