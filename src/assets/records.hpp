#pragma once
// The records of the asset libraries as the page receives them, the one row
// query every item is read with, and the rules for tags, metadata and media
// types that every reader and writer of items shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"
#include "project/queries.hpp"
#include "sqlite/sqlite.hpp"
#include "storage/media.hpp"

namespace quorvane::assets {

// A subcategory row is the record the page receives.
using AssetSubcategoryRecord = project::AssetSubcategoryRow;

struct AssetItemRecord {
    std::string id;
    std::string library_id;
    std::string category;
    std::string media_type;
    std::optional<std::string> subcategory_id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string source_path;
    std::optional<std::string> preview_path;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> duration_ms;
    std::string aspect_ratio;
    std::optional<codec::Json> metadata;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const AssetItemRecord&, const AssetItemRecord&) = default;
};

struct AssetLibraryRecord {
    std::string id;
    std::string name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<AssetSubcategoryRecord> subcategories;
    std::vector<AssetItemRecord> items;
    friend bool operator==(const AssetLibraryRecord&, const AssetLibraryRecord&) = default;
};

// The item row query with each of its three tails. The select list applies
// the fall-backs for rows written by older versions (blank media type,
// source kept only in image_path, preview only in preview_image_path).
extern const std::string_view kAllAssetItemsSql;
extern const std::string_view kLibraryAssetItemsSql;
extern const std::string_view kAssetItemByIdSql;

// Columns 0..15 of the row query into a record.
sqlite::DbResult<AssetItemRecord> read_asset_item_row(const sqlite::Statement& row);

// A JSON array of strings (blanks around it allowed); anything else is none.
std::vector<std::string> parse_asset_tags_json(std::string_view text);
// Blank, "null" in any case and exactly "{}" are none, as are unparsable
// text and JSON null; any other value is kept.
std::optional<codec::Json> parse_asset_metadata_json(std::string_view text);
// "audio" for the category voice; else "audio" or "model" when asked; else "image".
std::string normalize_asset_media_type(std::string_view category, std::string_view media_type);
// The shared media folder of the kind; previews go with role "preview".
storage::MediaPersistContext asset_media_persist_context(std::string_view media_type,
                                                         std::optional<std::string_view> role = std::nullopt);

}  // namespace quorvane::assets
