/*
 * Maps the asset records and command payloads to JSON at compile time. The payload structs are
 * plain data; for each of them, and for the three records, a Declaration specialization pairs
 * every JSON key with a member pointer. Plain members are declared with req and std::optional ones
 * with opt. A new field therefore needs both a struct member and an entry in the declaration, or
 * it stays out of the JSON.
 */
#pragma once
// JSON forms of the asset records and command payloads: keys in declaration
// order, absent optional values written as null.
#include "assets/records.hpp"
#include "codec/record.hpp"

namespace quorvane::assets {

struct CreateAssetLibraryPayload {
    std::string name;
};
struct UpdateAssetLibraryPayload {
    std::string id;
    std::string name;
};
// The library and category are given at creation; the update payload below has neither, so a
// rename cannot move a subcategory elsewhere.
struct CreateAssetSubcategoryPayload {
    std::string library_id;
    std::string category;
    std::string name;
};
struct UpdateAssetSubcategoryPayload {
    std::string id;
    std::string name;
};
// The page's item for create and update; create drops the id.
struct AssetItemMutationPayload {
    // Optional so that one payload type can serve both commands.
    std::optional<std::string> id;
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
    // In milliseconds, as in the item record; the project sync converts it to seconds for nodes.
    std::optional<std::int64_t> duration_ms;
    std::string aspect_ratio;
    // The creation and update times of the item record have no counterpart here, so the page
    // cannot supply them through this payload.
    std::optional<codec::Json> metadata;
};

}  // namespace quorvane::assets

namespace quorvane::codec {

// The record name is an alias of project::AssetSubcategoryRow, so this specialization belongs to
// that row type, and a second one for the row would be a redefinition.
template <>
struct Declaration<assets::AssetSubcategoryRecord> {
    using R = assets::AssetSubcategoryRecord;
    // Keys are spelled out as literals, so renaming a C++ member leaves the JSON unchanged, while
    // editing a literal changes what the page sees.
    static constexpr auto value = record<R>(
        "AssetSubcategoryRecord", req("id", &R::id), req("libraryId", &R::library_id), req("category", &R::category),
        req("name", &R::name), req("createdAt", &R::created_at), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<assets::AssetItemRecord> {
    using R = assets::AssetItemRecord;
    // The four optional columns and the metadata use opt, so an item without a preview still
    // carries "previewPath" with null.
    static constexpr auto value =
        record<R>("AssetItemRecord", req("id", &R::id), req("libraryId", &R::library_id), req("category", &R::category),
                  req("mediaType", &R::media_type), opt("subcategoryId", &R::subcategory_id), req("name", &R::name),
                  req("description", &R::description), req("tags", &R::tags), req("sourcePath", &R::source_path),
                  opt("previewPath", &R::preview_path), opt("mimeType", &R::mime_type),
                  opt("durationMs", &R::duration_ms), req("aspectRatio", &R::aspect_ratio),
                  opt("metadata", &R::metadata), req("createdAt", &R::created_at), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<assets::AssetLibraryRecord> {
    using R = assets::AssetLibraryRecord;
    // The two lists hold records declared above. Keep those specializations first, since an
    // explicit specialization must appear before any use that would instantiate it.
    static constexpr auto value =
        record<R>("AssetLibraryRecord", req("id", &R::id), req("name", &R::name), req("createdAt", &R::created_at),
                  req("updatedAt", &R::updated_at), req("subcategories", &R::subcategories), req("items", &R::items));
};

template <>
struct Declaration<assets::CreateAssetLibraryPayload> {
    using R = assets::CreateAssetLibraryPayload;
    static constexpr auto value = record<R>("CreateAssetLibraryPayload", req("name", &R::name));
};

template <>
struct Declaration<assets::UpdateAssetLibraryPayload> {
    using R = assets::UpdateAssetLibraryPayload;
    static constexpr auto value = record<R>("UpdateAssetLibraryPayload", req("id", &R::id), req("name", &R::name));
};

template <>
struct Declaration<assets::CreateAssetSubcategoryPayload> {
    using R = assets::CreateAssetSubcategoryPayload;
    static constexpr auto value = record<R>("CreateAssetSubcategoryPayload", req("libraryId", &R::library_id),
                                            req("category", &R::category), req("name", &R::name));
};

template <>
struct Declaration<assets::UpdateAssetSubcategoryPayload> {
    using R = assets::UpdateAssetSubcategoryPayload;
    static constexpr auto value = record<R>("UpdateAssetSubcategoryPayload", req("id", &R::id), req("name", &R::name));
};

template <>
struct Declaration<assets::AssetItemMutationPayload> {
    using R = assets::AssetItemMutationPayload;
    // Matches the item record's keys apart from the two timestamps, and "id" is opt here where the
    // record has req. Keep shared keys spelled alike, so that an item the page received can be
    // sent back under the same names.
    static constexpr auto value = record<R>(
        "AssetItemMutationPayload", opt("id", &R::id), req("libraryId", &R::library_id), req("category", &R::category),
        req("mediaType", &R::media_type), opt("subcategoryId", &R::subcategory_id), req("name", &R::name),
        req("description", &R::description), req("tags", &R::tags), req("sourcePath", &R::source_path),
        opt("previewPath", &R::preview_path), opt("mimeType", &R::mime_type), opt("durationMs", &R::duration_ms),
        req("aspectRatio", &R::aspect_ratio), opt("metadata", &R::metadata));
};

}  // namespace quorvane::codec
