/*
 * Turns a payload into a stored item, for creation and update alike; the presence of payload.id
 * decides between them. The values are normalized first, then the files are settled into storage,
 * and only then does one write transaction touch the library, upsert the row, replace its image
 * references and read the result back. An update goes on to sync the committed item into the
 * projects that use it, while a new model whose source is already stored is answered with the
 * existing item instead.
 */
#include "assets/item_upsert.hpp"

#include <atomic>

#include "assets/item_files.hpp"
#include "assets/item_load.hpp"
#include "assets/library.hpp"
#include "assets/paths.hpp"
#include "assets/project_sync.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "codec/codec.hpp"
#include "project/database.hpp"
#include "project/queries.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

// The conflict branch leaves out created_at, so an update keeps the first creation time although
// ?17 is bound on every call. A column added to the insert must also be added to the SET list, or
// updates would not change it.
constexpr std::string_view kUpsertSql =
    "INSERT INTO asset_items ( id, library_id, category, media_type, subcategory_id, name, description, tags_json, "
    "source_path, preview_path, mime_type, duration_ms, metadata_json, image_path, preview_image_path, aspect_ratio, "
    "created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18) ON CONFLICT(id) DO UPDATE SET library_id = excluded.library_id, category = excluded.category, media_type = "
    "excluded.media_type, subcategory_id = excluded.subcategory_id, name = excluded.name, description = "
    "excluded.description, tags_json = excluded.tags_json, source_path = excluded.source_path, preview_path = "
    "excluded.preview_path, mime_type = excluded.mime_type, duration_ms = excluded.duration_ms, metadata_json = "
    "excluded.metadata_json, image_path = excluded.image_path, preview_image_path = excluded.preview_image_path, "
    "aspect_ratio = excluded.aspect_ratio, updated_at = excluded.updated_at";

// The row's values, as the upsert statement binds them.
struct ItemRow {
    std::string id;
    std::string library_id;
    std::string category;
    std::string media_type;
    std::optional<std::string> subcategory_id;
    std::string name;
    std::string description;
    std::string tags_json;
    // Reference form from to_storage_uri, not the local path; bound to both source_path and
    // image_path.
    std::string source_ref;
    // When there is none, preview_path gets null but preview_image_path gets an empty text.
    std::optional<std::string> preview_ref;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> duration_ms;
    std::string metadata_json;
    std::string aspect_ratio;
    // One time for the whole call: the row's stamps and the library touches all carry it.
    std::int64_t now = 0;
};

// Answers with the stored item as it stands; nothing from the new payload is written into it.
base::Result<AssetItemRecord> answer_existing_model(const shell::AppHandle& app, sqlite::Database& db,
                                                    const std::string& id) {
    ASSIGN_OR_RETURN(auto item, load_asset_item(db, id));
    localize_asset_item_paths(app, item);
    return item;
}

}  // namespace

base::Result<std::string> encode_asset_tags_json(const std::vector<std::string>& tags) {
    return codec::to_text(tags);
}

base::Result<std::string> encode_asset_metadata_json(const std::optional<codec::Json>& metadata) {
    if (!metadata || metadata->is_null()) return std::string("{}");
    return codec::write_json(*metadata);
}

base::Result<AssetItemRecord> upsert_asset_item(const shell::AppHandle& app, const AssetItemMutationPayload& payload,
                                                const AssetUpsertOptions& options) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    // An update is synced into the projects that use the item.
    if (payload.id) RETURN_IF_ERROR(wait_for_asset_project_lookup(app));
    ItemRow row;
    // A given id need not exist yet: the statement then inserts a row under it.
    row.id = payload.id ? *payload.id : base::new_uuid_v4();
    row.now = base::current_time_millis();
    row.library_id = base::trim_unicode_white_space(payload.library_id);
    row.category = base::trim_unicode_white_space(payload.category);
    row.name = base::trim_unicode_white_space(payload.name);
    row.description = base::trim_unicode_white_space(payload.description);
    row.subcategory_id = trim_optional_text(payload.subcategory_id);
    row.mime_type = trim_optional_text(payload.mime_type);
    // Uses the trimmed category, so it must follow that assignment. The originals folder, the
    // choice of writer and the model check below all go by this normalized type, not by the
    // payload's own.
    row.media_type = normalize_asset_media_type(row.category, payload.media_type);
    // A negative duration is stored as null, while zero is kept: -1 gives null, 0 gives 0.
    if (payload.duration_ms && *payload.duration_ms >= 0) row.duration_ms = payload.duration_ms;
    row.aspect_ratio = base::trim_unicode_white_space(payload.aspect_ratio);
    // Tested after the trim, so a ratio of white space alone also becomes "1:1".
    if (row.aspect_ratio.empty()) row.aspect_ratio = "1:1";
    ASSIGN_OR_RETURN(row.metadata_json, encode_asset_metadata_json(payload.metadata));

    // previews stays unset here, so settle_asset_file skips its early return for files already in
    // the preview folder. Such a preview goes through the writer again, which names copies by
    // content digest.
    ItemStorageFolders folders;
    ASSIGN_OR_RETURN(folders.originals, asset_originals_dir(app, row.media_type));
    // Trimmed before the resolve and again after it, since the result is used as a path and as the
    // lookup key in found_again.
    const std::string source_candidate(base::trim_unicode_white_space(
        storage::resolve_storage_uri(app, base::trim_unicode_white_space(payload.source_path))));
    std::optional<std::string> preview_candidate = trim_optional_text(payload.preview_path);
    if (preview_candidate) preview_candidate = storage::resolve_storage_uri(app, *preview_candidate);
    // A text holding a NUL names no file: kept as given (a path inside the
    // originals folder is), the stored row would name the file before the NUL.
    if (!base::path_from_text(source_candidate)) return base::fail("Asset source path names no file");
    if (preview_candidate && !base::path_from_text(*preview_candidate))
        return base::fail("Asset preview path names no file");
    {
        // Both candidates go into one call, so the lookup runs once per upsert. The texts must be
        // the same ones settled below, because found_again is keyed by them.
        std::vector<std::string> candidates{source_candidate};
        if (preview_candidate) candidates.push_back(*preview_candidate);
        RETURN_IF_ERROR(find_moved_item_files(app, candidates, folders));
    }

    // Checked again inside the write; here so that no file is copied in for
    // an item that cannot be stored.
    {
        auto library = project::optional_row(project::query_asset_library_row(db, row.library_id));
        if (!library) return sqlite::fail_with("Failed to load asset library: ", library.error());
        if (!*library) return base::fail("Asset library not found: " + row.library_id);
    }

    // Files first, row afterwards: an import cut short leaves at most an
    // unreferenced file, never a row naming a file that is not there.
    ASSIGN_OR_RETURN(const std::string source, settle_asset_file(app, source_candidate, folders, row.media_type,
                                                                 ItemFileRole::Source, options.media_write));
    std::optional<std::string> preview;
    if (preview_candidate) {
        ASSIGN_OR_RETURN(preview, settle_asset_file(app, *preview_candidate, folders, row.media_type,
                                                    ItemFileRole::Preview, options.media_write));
    }
    // Tests the settled path, since that is the value the row will name.
    if (source.empty()) return base::fail("Asset source path is required");
    // From here both forms are in use: the row takes the references, while source and preview stay
    // local for the image references.
    row.source_ref = storage::to_storage_uri(app, source);
    if (preview) row.preview_ref = storage::to_storage_uri(app, *preview);
    ASSIGN_OR_RETURN(row.tags_json, encode_asset_tags_json(payload.tags));

    // Only for new items; an update always writes its own row. Copies are named by content digest,
    // so importing the same model file twice from two outside folders settles on one stored path
    // and one reference, and the second import returns the first item. The lookup takes no library
    // id, so that item may sit in a library other than the one asked for.
    if (!payload.id && row.media_type == "model") {
        auto existing = find_existing_model_asset(db, row.source_ref);
        if (!existing) return sqlite::fail_with("Failed to find existing model asset: ", existing.error());
        if (*existing) return answer_existing_model(app, db, **existing);
    }

    AssetItemRecord item;
    {
        ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin asset item upsert transaction: "));
        // Read inside the write transaction, so a concurrent move of the item
        // to another library cannot leave that library untouched.
        std::optional<std::string> present_library;
        // A new item has a fresh id and so no earlier library to look up.
        if (payload.id) {
            auto present = project::optional_row(project::query_asset_item_library_id(db, row.id));
            if (!present) return sqlite::fail_with("Failed to load existing asset item: ", present.error());
            present_library = std::move(*present);
        }
        // The library first: an item under a library that is gone (never
        // made, or deleted beside this call) is refused and nothing is kept.
        RETURN_IF_ERROR(touch_asset_library(transaction.writer(), row.library_id, row.now));
        // The order of the arguments is the order of ?1 to ?18. The source reference is bound
        // twice, as ?9 and ?14, the preview as ?10 and ?15, and the time as ?17 and ?18.
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), kUpsertSql, "Failed to upsert asset item: ", row.id,
                                              row.library_id, row.category, row.media_type, row.subcategory_id,
                                              row.name, row.description, row.tags_json, row.source_ref, row.preview_ref,
                                              row.mime_type, row.duration_ms, row.metadata_json, row.source_ref,
                                              row.preview_ref.value_or(""), row.aspect_ratio, row.now, row.now));
        RETURN_IF_ERROR(replace_asset_item_image_refs(transaction.writer(), row.id, source, preview));
        // A move from library A to library B marks both as changed: B by the touch above, A here.
        // The lenient touch is used because A may no longer exist, which must not block the move.
        if (present_library && *present_library != row.library_id)
            RETURN_IF_ERROR(touch_asset_library_if_present(transaction.writer(), *present_library, row.now));
        // Read back before the commit: the answer is the state this write
        // committed, even when the library (and the item with it) is deleted
        // right after.
        ASSIGN_OR_RETURN(item, load_asset_item(db, row.id));
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item upsert transaction: "));
    }
    // Runs before the project sync, so the row can be committed while the projects still hold the
    // item's earlier values.
    if (options.after_commit) options.after_commit(row.id);

    localize_asset_item_paths(app, item);
    // No project node can be bound to an id made in this call, so a new item needs no sync.
    if (!payload.id) return item;
    ASSIGN_OR_RETURN(auto syncer, project::open_project_database(app));
    // A failure here is returned as an error, yet the item's row is already committed and stays
    // changed.
    RETURN_IF_ERROR(sync_asset_into_projects(app, syncer, item));
    return item;
}

base::Result<AssetItemRecord> create_asset_item(const shell::AppHandle& app, AssetItemMutationPayload payload,
                                                const AssetUpsertOptions& options) {
    // The payload is taken by value, so this clears the id in the copy only. An id sent by the
    // caller is dropped and a new one is made.
    payload.id.reset();
    return upsert_asset_item(app, payload, options);
}

base::Result<AssetItemRecord> update_asset_item(const shell::AppHandle& app, const AssetItemMutationPayload& payload) {
    // Without this check the upsert would take a missing id as a request for a new item.
    if (!payload.id) return base::fail("Asset item id is required for updates");
    return upsert_asset_item(app, payload);
}

}  // namespace quorvane::assets
