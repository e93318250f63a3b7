/*
 * Maps the C++ members of the package types to their JSON keys at compile time, one Declaration
 * specialisation per type. The generic codec uses these tables for reading and writing, so a key
 * changed here changes the package format itself. Nested types are reached through their own
 * specialisations: a package file leads to its manifest, data and blobs, and those to entries and
 * records.
 */
#pragma once
// JSON forms of the style preset packages, their export payloads and import
// answers; every member written, an absent optional one as null.
#include "codec/record.hpp"
#include "packages/style_package_records.hpp"

namespace quorvane::codec {

// The pattern used throughout: the type's name, then its members as key and pointer pairs. Here
// req marks the plain members, and opt is used for those held in a std::optional.
template <>
struct Declaration<packages::StylePresetPackageAssetEntry> {
    using R = packages::StylePresetPackageAssetEntry;
    static constexpr auto value =
        record<R>("StylePresetPackageAssetEntry", req("id", &R::id), req("originalFileName", &R::original_file_name),
                  req("byteSize", &R::byte_size));
};

template <>
struct Declaration<packages::StylePresetPackageAssetBlob> {
    using R = packages::StylePresetPackageAssetBlob;
    // The order matters as well as the keys. The package reader takes the Base64 text of a blob
    // given as an array from index 2, so dataBase64 has to stay third; it also looks up that key
    // by its literal name.
    static constexpr auto value = record<R>("StylePresetPackageAssetBlob", req("id", &R::id),
                                            req("fileName", &R::file_name), req("dataBase64", &R::data_base64));
};

template <>
struct Declaration<packages::StylePresetPackageManifest> {
    using R = packages::StylePresetPackageManifest;
    // All counts are required whatever the package kind, so a preset package still carries
    // categoryCount and templateCount, written as 0. Only appVersion is optional.
    static constexpr auto value = record<R>(
        "StylePresetPackageManifest", req("schema", &R::schema), req("version", &R::version),
        req("exportedAt", &R::exported_at), opt("appVersion", &R::app_version), req("packageKind", &R::package_kind),
        req("assetCount", &R::asset_count), req("categoryCount", &R::category_count),
        req("templateCount", &R::template_count), req("presetCount", &R::preset_count), req("assets", &R::assets));
};

template <>
struct Declaration<packages::StyleTemplateCategoryRecord> {
    using R = packages::StyleTemplateCategoryRecord;
    // The category's id is what a template's categoryId can refer to; nothing in this table ties
    // the two together.
    static constexpr auto value =
        record<R>("StyleTemplateCategoryRecord", req("id", &R::id), req("name", &R::name),
                  req("sortOrder", &R::sort_order), req("createdAt", &R::created_at), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<packages::StyleTemplateRecord> {
    using R = packages::StyleTemplateRecord;
    // Image, category and last use are optional because a template can exist without them; the
    // remaining members are required.
    static constexpr auto value = record<R>(
        "StyleTemplateRecord", req("id", &R::id), req("name", &R::name), req("prompt", &R::prompt),
        opt("imageUrl", &R::image_url), opt("categoryId", &R::category_id), req("sortOrder", &R::sort_order),
        req("createdAt", &R::created_at), req("updatedAt", &R::updated_at), opt("lastUsedAt", &R::last_used_at));
};

template <>
struct Declaration<packages::MjStyleCodePresetRecord> {
    using R = packages::MjStyleCodePresetRecord;
    // Differs from the template table in having code where that has prompt, and in having no
    // category.
    static constexpr auto value =
        record<R>("MjStyleCodePresetRecord", req("id", &R::id), req("name", &R::name), req("code", &R::code),
                  opt("imageUrl", &R::image_url), req("sortOrder", &R::sort_order), req("createdAt", &R::created_at),
                  req("updatedAt", &R::updated_at), opt("lastUsedAt", &R::last_used_at));
};

template <>
struct Declaration<packages::StyleTemplatePackageData> {
    using R = packages::StyleTemplatePackageData;
    // Both lists are required members, so a package without categories still carries the key, with
    // an empty array.
    static constexpr auto value =
        record<R>("StyleTemplatePackageData", req("categories", &R::categories), req("templates", &R::templates));
};

template <>
struct Declaration<packages::MjStyleCodePackageData> {
    using R = packages::MjStyleCodePackageData;
    static constexpr auto value = record<R>("MjStyleCodePackageData", req("presets", &R::presets));
};

template <>
struct Declaration<packages::StyleTemplatePackageFile> {
    using R = packages::StyleTemplatePackageFile;
    // The reader looks up "manifest" and "assetBlobs" by these literal names before the whole
    // document is decoded, so renaming either key means changing the reader too.
    static constexpr auto value = record<R>("StyleTemplatePackageFile", req("manifest", &R::manifest),
                                            req("data", &R::data), req("assetBlobs", &R::asset_blobs));
};

template <>
struct Declaration<packages::MjStyleCodePackageFile> {
    using R = packages::MjStyleCodePackageFile;
    // Same three keys as the template package; the types behind data differ, which is why the
    // manifest is checked before this table is applied.
    static constexpr auto value = record<R>("MjStyleCodePackageFile", req("manifest", &R::manifest),
                                            req("data", &R::data), req("assetBlobs", &R::asset_blobs));
};

template <>
struct Declaration<packages::ExportStyleTemplatePackagePayload> {
    using R = packages::ExportStyleTemplatePackagePayload;
    // The data member uses the same table as in the package file, but its image fields hold local
    // paths here and not asset references.
    static constexpr auto value =
        record<R>("ExportStyleTemplatePackagePayload", req("targetPath", &R::target_path), req("data", &R::data));
};

template <>
struct Declaration<packages::ExportMjStyleCodePackagePayload> {
    using R = packages::ExportMjStyleCodePackagePayload;
    static constexpr auto value =
        record<R>("ExportMjStyleCodePackagePayload", req("targetPath", &R::target_path), req("data", &R::data));
};

template <>
struct Declaration<packages::ImportStyleTemplatePackageResult> {
    using R = packages::ImportStyleTemplatePackageResult;
    // The result's memory share is left out of the table on purpose of its role: it is bookkeeping
    // for the process and has no JSON form.
    static constexpr auto value = record<R>("ImportStyleTemplatePackageResult", req("packagePath", &R::package_path),
                                            req("manifest", &R::manifest), req("data", &R::data));
};

template <>
struct Declaration<packages::ImportMjStyleCodePackageResult> {
    using R = packages::ImportMjStyleCodePackageResult;
    // As with the template answer, three of the four members are listed; a member added to the
    // struct stays out of the JSON until it is named here.
    static constexpr auto value = record<R>("ImportMjStyleCodePackageResult", req("packagePath", &R::package_path),
                                            req("manifest", &R::manifest), req("data", &R::data));
};

}  // namespace quorvane::codec
