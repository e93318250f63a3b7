/*
 * Reads generation history rows into items and turns the media references they hold into paths
 * under a storage root. Reading leaves the references as stored; localizing is a separate step
 * that passes the source path, the preview path and the snapshot's media fields through one
 * conversion.
 */
#include "history/item.hpp"

#include "codec/value.hpp"
#include "storage/config.hpp"
#include "storage/media_refs_json.hpp"
#include "storage/references.hpp"

namespace quorvane::history {

// The positions follow the column order of kHistoryItemSelect, not the member order: snapshot_json
// is 14 and generated_at 15, though the struct declares them the other way round. A column moved
// in the select must move here too.
sqlite::DbResult<GenerationHistoryItem> generation_history_item_from_row(const sqlite::Statement& row) {
    GenerationHistoryItem item;
    auto read = sqlite::RowReader(row)
                    .text(0, item.id)
                    .text(1, item.project_id)
                    .text(2, item.project_name)
                    .text(3, item.media_type)
                    .text(4, item.source_path)
                    .optional_text(5, item.preview_path)
                    .text(6, item.file_name)
                    .integer(7, item.file_size)
                    .optional_text(8, item.mime_type)
                    .optional_integer(9, item.duration_ms)
                    .text(10, item.aspect_ratio)
                    .integer(11, item.created_at)
                    .integer(12, item.modified_at)
                    .integer(13, item.indexed_at)
                    .text(14, item.snapshot_json)
                    .optional_integer(15, item.generated_at)
                    .finish();
    RETURN_IF_ERROR(read);
    return item;
}

std::string rewrite_snapshot_media_paths(const std::string& snapshot_json, const PathConversion& convert) {
    auto document = codec::parse_json(snapshot_json);
    // Text that does not parse goes back as it came, so a malformed snapshot does not cost the
    // caller the item.
    if (!document || !document->is_object()) return snapshot_json;
    const auto viewer = document->find("videoViewerMetadata");
    if (viewer == document->end() || !viewer->is_object()) return snapshot_json;
    if (!storage::rewrite_media_fields_in_json_value(*document, convert)) return snapshot_json;
    return codec::write_json(*document);
}

GenerationHistoryItem localize_generation_history_item(GenerationHistoryItem item, const std::filesystem::path& root) {
    const auto to_path = [&root](std::string_view value) { return storage::storage_uri_to_path(root, value); };
    item.source_path = to_path(item.source_path);
    // An absent preview stays absent instead of becoming a converted empty string.
    if (item.preview_path) item.preview_path = to_path(*item.preview_path);
    item.snapshot_json = rewrite_snapshot_media_paths(item.snapshot_json, to_path);
    return item;
}

// Resolves the root on each call; for many items, resolve it once and use the overload above.
GenerationHistoryItem localize_generation_history_item(const shell::AppHandle& app, GenerationHistoryItem item) {
    auto root = storage::resolve_storage_root(app);
    if (!root) return item;
    return localize_generation_history_item(std::move(item), *root);
}

}  // namespace quorvane::history
