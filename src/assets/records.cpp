/*
 * Builds the three item queries from one shared select list and turns their rows into records. The
 * select list and the row reader are tied by column position, so a column added, removed or moved
 * in one must be matched in the other. Tags and metadata arrive as JSON text and are decoded after
 * the row has been read, with malformed text treated as absent. Media types are reduced to three
 * known values, and a small helper packs a type and role for media storage.
 */
#include "assets/records.hpp"

#include "codec/codec.hpp"
#include "storage/path_text.hpp"

namespace quorvane::assets {

// One select list, three tails: adjacent literals keep each query one constant.
#define QUORVANE_ASSET_ITEM_SELECT                                                                               \
    "SELECT id, library_id, category, COALESCE(NULLIF(TRIM(media_type), ''), CASE WHEN category = 'voice' THEN " \
    "'audio' ELSE 'image' END) AS media_type, subcategory_id, name, description, tags_json, "                    \
    "COALESCE(NULLIF(TRIM(source_path), ''), image_path) AS source_path, NULLIF(TRIM(COALESCE(preview_path, "    \
    "preview_image_path, '')), '') AS preview_path, NULLIF(TRIM(COALESCE(mime_type, '')), '') AS mime_type, "    \
    "duration_ms, aspect_ratio, COALESCE(NULLIF(TRIM(metadata_json), ''), '{}') AS metadata_json, created_at, "  \
    "updated_at FROM asset_items"

// NOCASE folds ASCII letters only, so "apple" sorts before "Banana", while accented letters are
// still compared by their bytes.
const std::string_view kAllAssetItemsSql = QUORVANE_ASSET_ITEM_SELECT " ORDER BY category ASC, name COLLATE NOCASE ASC";
const std::string_view kLibraryAssetItemsSql =
    QUORVANE_ASSET_ITEM_SELECT " WHERE library_id = ?1 ORDER BY category ASC, name COLLATE NOCASE ASC";
const std::string_view kAssetItemByIdSql = QUORVANE_ASSET_ITEM_SELECT " WHERE id = ?1 LIMIT 1";

#undef QUORVANE_ASSET_ITEM_SELECT

// The members read as optional are the columns the select list can leave NULL: subcategory,
// preview path, MIME type and duration.
sqlite::DbResult<AssetItemRecord> read_asset_item_row(const sqlite::Statement& row) {
    AssetItemRecord item;
    std::string tags_json;
    std::string metadata_json;
    auto read = sqlite::RowReader(row)
                    .text(0, item.id)
                    .text(1, item.library_id)
                    .text(2, item.category)
                    .text(3, item.media_type)
                    .optional_text(4, item.subcategory_id)
                    .text(5, item.name)
                    .text(6, item.description)
                    .text(7, tags_json)
                    .text(8, item.source_path)
                    .optional_text(9, item.preview_path)
                    .optional_text(10, item.mime_type)
                    .optional_integer(11, item.duration_ms)
                    .text(12, item.aspect_ratio)
                    .text(13, metadata_json)
                    .integer(14, item.created_at)
                    .integer(15, item.updated_at)
                    .finish();
    RETURN_IF_ERROR(read);
    // Decoding waits until the row is known to be good. Damaged tags or metadata do not fail the
    // row, so one bad value cannot make a whole library unreadable.
    item.tags = parse_asset_tags_json(tags_json);
    item.metadata = parse_asset_metadata_json(metadata_json);
    return item;
}

std::vector<std::string> parse_asset_tags_json(std::string_view text) {
    auto tags = codec::from_text<std::vector<std::string>>(text);
    return tags ? std::move(*tags) : std::vector<std::string>{};
}

std::optional<codec::Json> parse_asset_metadata_json(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    // The select list turns a blank column into "{}", which ends here as none. The match is on
    // exact text: "{ }" with a space inside is parsed and kept as an empty object.
    if (trimmed.empty() || base::ascii_lower(trimmed) == "null" || trimmed == "{}") return std::nullopt;
    auto value = codec::parse_json(trimmed);
    if (!value || value->is_null()) return std::nullopt;
    return std::move(*value);
}

std::string normalize_asset_media_type(std::string_view category, std::string_view media_type) {
    // The category outranks the requested type: " Voice " with "image" gives "audio". For other
    // categories " MODEL " gives "model", and an unlisted type such as "video" gives "image".
    if (base::ascii_lower(base::trim_unicode_white_space(category)) == "voice") return "audio";
    const std::string type = base::ascii_lower(base::trim_unicode_white_space(media_type));
    if (type == "audio" || type == "model") return type;
    return "image";
}

storage::MediaPersistContext asset_media_persist_context(std::string_view media_type,
                                                         std::optional<std::string_view> role) {
    storage::MediaPersistContext context;
    context.media_type = std::string(media_type);
    // Without a role the context keeps its default for that field.
    if (role) context.role = std::string(*role);
    return context;
}

}  // namespace quorvane::assets
