/*
 * Plain value types for the package document, the export requests and the import answers. A
 * package file joins a manifest, the records and the embedded blobs; records refer to assets by
 * id, and the same ids link manifest entries to blobs. Exports turn the payload's data into a
 * package file, and imports turn a package file back into data inside a result.
 */
#pragma once
// The records of the two style preset packages: style templates with their
// categories, and Midjourney style-code presets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"

namespace quorvane::packages {

// Describes an embedded image without its content; the blob with the same id carries that.
struct StylePresetPackageAssetEntry {
    std::string id;
    std::string original_file_name;
    // Size of the raw image bytes, not of the longer Base64 text: an image of 300 bytes is listed
    // as 300 although its text has 400 characters.
    std::uint64_t byte_size = 0;
    friend bool operator==(const StylePresetPackageAssetEntry&, const StylePresetPackageAssetEntry&) = default;
};

struct StylePresetPackageAssetBlob {
    std::string id;
    std::string file_name;
    // Moved aside while a package is decoded and put back afterwards, so it is complete once
    // reading has returned.
    std::string data_base64;
    friend bool operator==(const StylePresetPackageAssetBlob&, const StylePresetPackageAssetBlob&) = default;
};

// Shared by both package kinds, which is why it has counts for both; those that do not apply stay
// zero.
struct StylePresetPackageManifest {
    std::string schema;
    // The default of zero does not pass the import check, so a manifest has to be given its
    // version explicitly.
    std::uint32_t version = 0;
    std::string exported_at;  // decimal milliseconds, written as a string
    std::optional<std::string> app_version;
    std::string package_kind;
    std::uint64_t asset_count = 0;
    std::uint64_t category_count = 0;
    std::uint64_t template_count = 0;
    std::uint64_t preset_count = 0;
    std::vector<StylePresetPackageAssetEntry> assets;
    friend bool operator==(const StylePresetPackageManifest&, const StylePresetPackageManifest&) = default;
};

struct StyleTemplateCategoryRecord {
    std::string id;
    std::string name;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const StyleTemplateCategoryRecord&, const StyleTemplateCategoryRecord&) = default;
};

struct StyleTemplateRecord {
    std::string id;
    std::string name;
    std::string prompt;
    // Changes meaning along the way: a local file path in an export payload, an asset reference
    // inside the package, and a stored path in an import's answer.
    std::optional<std::string> image_url;
    std::optional<std::string> category_id;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_used_at;
    friend bool operator==(const StyleTemplateRecord&, const StyleTemplateRecord&) = default;
};

struct MjStyleCodePresetRecord {
    std::string id;
    std::string name;
    std::string code;
    // Goes through the same three forms as a template's image: local path, asset reference, stored
    // path.
    std::optional<std::string> image_url;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_used_at;
    friend bool operator==(const MjStyleCodePresetRecord&, const MjStyleCodePresetRecord&) = default;
};

struct StyleTemplatePackageData {
    std::vector<StyleTemplateCategoryRecord> categories;
    std::vector<StyleTemplateRecord> templates;
    friend bool operator==(const StyleTemplatePackageData&, const StyleTemplatePackageData&) = default;
};

struct MjStyleCodePackageData {
    std::vector<MjStyleCodePresetRecord> presets;
    friend bool operator==(const MjStyleCodePackageData&, const MjStyleCodePackageData&) = default;
};

struct StyleTemplatePackageFile {
    StylePresetPackageManifest manifest;
    StyleTemplatePackageData data;
    // Filled when a package is read. An export leaves it empty and keeps the raw images beside the
    // file until the text is written.
    std::vector<StylePresetPackageAssetBlob> asset_blobs;
};

struct MjStyleCodePackageFile {
    StylePresetPackageManifest manifest;
    MjStyleCodePackageData data;
    std::vector<StylePresetPackageAssetBlob> asset_blobs;
};

struct ExportStyleTemplatePackagePayload {
    std::string target_path;
    StyleTemplatePackageData data;
};

// The target path may have surrounding white space, which the export trims; a blank one is
// refused.
struct ExportMjStyleCodePackagePayload {
    std::string target_path;
    MjStyleCodePackageData data;
};

// An import's answer holds the share of the memory budget the package was
// read with (never written): its records came from the package's tree, and
// the share goes when the answer has been written from them.
struct ImportStyleTemplatePackageResult {
    std::string package_path;
    StylePresetPackageManifest manifest;
    StyleTemplatePackageData data;
    base::MemoryShare share;
};

struct ImportMjStyleCodePackageResult {
    std::string package_path;
    StylePresetPackageManifest manifest;
    MjStyleCodePackageData data;
    base::MemoryShare share;
};

}  // namespace quorvane::packages
