/*
 * Gives an image item a usable preview file and records it. The item is held twice: the copy with
 * localized paths serves to find or make the file, and the untouched copy guards the write against
 * changes made meanwhile. Paths, references and timestamps are committed in one transaction, and
 * only then is the item synced into projects. When the guard fails, the item is read again and
 * returned as it now stands, without a sync.
 */
#include "assets/preview_repair.hpp"

#include <algorithm>

#include "assets/item_load.hpp"
#include "assets/library.hpp"
#include "assets/paths.hpp"
#include "assets/project_sync.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "image/commands.hpp"
#include "image/node_image.hpp"
#include "project/blocking_task.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

// The preview file the item should have: its own when that resolves to an
// existing file, else one made from the source.
base::Result<std::string> find_candidate_preview(const shell::AppHandle& app, const AssetItemRecord& item,
                                                 std::uint32_t dimension) {
    if (item.preview_path) {
        const std::string_view preview = base::trim_unicode_white_space(*item.preview_path);
        if (!preview.empty()) {
            // A preview that does not resolve is not an error: its failure is dropped and a new
            // one is made from the source below.
            if (auto existing = image::resolve_local_image_file(app, preview)) return storage::path_text(*existing);
        }
    }
    const std::string_view source = base::trim_unicode_white_space(item.source_path);
    if (source.empty()) return base::fail("Asset source path is empty");
    // Here a failure does end the repair, since there is nothing left to make a preview from.
    ASSIGN_OR_RETURN(const auto source_file, image::resolve_local_image_file(app, source));
    // The lambda captures by reference, so it relies on this call returning only after the work is
    // done.
    ASSIGN_OR_RETURN(auto prepared, project::run_blocking_project_task("prepare image source", [&] {
                         return image::prepare_node_image_source(storage::path_text(source_file), dimension,
                                                                 std::nullopt,
                                                                 image::media_writer_for(app, std::nullopt));
                     }));
    return std::move(prepared.preview_image_path);
}

}  // namespace

// No request gives 512; otherwise 10 becomes 64, 1024 stays, and 9000 becomes 4096.
std::uint32_t resolve_repair_preview_dimension(std::optional<std::uint32_t> requested) {
    if (!requested) return 512;
    return std::clamp<std::uint32_t>(*requested, 64, 4096);
}

base::Result<AssetItemRecord> repair_asset_item_preview(const shell::AppHandle& app, std::string_view item_id,
                                                        std::optional<std::uint32_t> max_preview_dimension) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    ASSIGN_OR_RETURN(const AssetItemRecord stored, load_asset_item(db, item_id));
    // `stored` keeps the paths exactly as the row query read them, because the conditional update
    // compares against that form; only `item` is localized.
    AssetItemRecord item = stored;
    localize_asset_item_paths(app, item);
    if (item.media_type != "image") return item;
    ASSIGN_OR_RETURN(const std::string candidate,
                     find_candidate_preview(app, item, resolve_repair_preview_dimension(max_preview_dimension)));
    // The existing preview is already the right one, so nothing is written, the timestamps stay
    // and no sync runs. An item without a preview never compares equal.
    if (item.preview_path == candidate) return item;

    // Waiting happens before the write transaction begins, so the transaction is not held open
    // meanwhile.
    RETURN_IF_ERROR(wait_for_asset_project_lookup(app));
    // One reading of the clock serves the item row, its library and the returned record, so the
    // three agree.
    const std::int64_t now = base::current_time_millis();
    {
        ASSIGN_OR_RETURN(auto transaction,
                         project::begin_write(db, "Failed to begin asset preview repair transaction: "));
        // Written only while the stored files are still those this repair
        // started from; otherwise the other writer's change stands.
        ASSIGN_OR_RETURN(const bool written,
                         update_asset_item_paths_if_unchanged(
                             transaction.writer(), item.id, storage::to_storage_uri(app, item.source_path),
                             storage::to_storage_uri(app, candidate), stored.source_path, stored.preview_path));
        if (!written) {
            // No row was changed; this commit just ends the transaction before the item is loaded
            // again.
            RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset preview repair transaction: "));
            ASSIGN_OR_RETURN(item, load_asset_item(db, item.id));
            // The fresh load brings back stored paths, so they are localized again to match what
            // the other returns give.
            localize_asset_item_paths(app, item);
            return item;
        }
        // The conditional update leaves the references alone, so they are replaced here, in the
        // same transaction. They are given the local paths, while the item's columns received
        // storage references.
        RETURN_IF_ERROR(replace_asset_item_image_refs(transaction.writer(), item.id, item.source_path, candidate));
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(),
                                              "UPDATE asset_items SET updated_at = ?2 WHERE id = ?1",
                                              "Failed to update repaired asset item timestamp: ", item.id, now));
        RETURN_IF_ERROR(touch_asset_library_if_present(transaction.writer(), item.library_id, now));
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset preview repair transaction: "));
    }
    // The record is changed only after the commit, so it mirrors what the row now holds.
    item.preview_path = candidate;
    item.updated_at = now;
    ASSIGN_OR_RETURN(auto syncer, project::open_project_database(app));
    // The repair is already committed at this point: a failed sync is returned as an error but
    // does not undo it.
    RETURN_IF_ERROR(sync_asset_into_projects(app, syncer, item));
    return item;
}

}  // namespace quorvane::assets
