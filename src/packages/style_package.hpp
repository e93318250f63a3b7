#pragma once
// Style preset packages: one JSON file carrying style templates or
// Midjourney style-code presets with the images they show, embedded as
// Base64 assets that the records refer to by id.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "packages/package_file.hpp"
#include "packages/style_package_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::packages {

inline constexpr std::string_view kStyleTemplateSchema = "nimbrella/style-template-package";
inline constexpr std::string_view kMjStyleCodeSchema = "nimbrella/mj-style-code-package";
inline constexpr std::string_view kStyleTemplateKind = "style-template";
inline constexpr std::string_view kMjStyleCodeKind = "mj-style-code";
inline constexpr std::string_view kStyleAssetPrefix = "__zkpreset_asset__:";

// "zkpreset::<code>" and "zkpreset::<code>::<detail>", the detail on one line.
std::string style_preset_error(std::string_view code);
std::string style_preset_detail_error(std::string_view code, std::string_view detail);

// The assets of one export: each distinct image once, by the MD5 of its
// bytes. The bytes are kept as they are until the package text is written.
struct PackageAssets {
    std::unordered_map<std::string, std::string> id_by_digest;
    std::vector<StylePresetPackageAssetEntry> entries;
    std::vector<PackageBlobBytes> blobs;
};

// The asset file name of an image: the sanitised last component of its path.
std::string style_asset_file_name(std::string_view source_path);

// The id of the image's asset, registering it when its content is new.
std::string register_package_asset(std::string bytes, std::string_view source_path, PackageAssets& assets);

// Turns a record's image (a local file path, `files.path(index)`) into an
// asset reference; an image that cannot be read fails with `code` and the
// record's name.
[[nodiscard]] base::Status embed_record_image(std::optional<std::string>& image_url, std::string_view name,
                                              std::string_view code, const ExportFiles& files, std::size_t index,
                                              PackageAssets& assets);

[[nodiscard]] base::Status check_style_preset_manifest(const StylePresetPackageManifest& manifest,
                                                       std::string_view schema, std::string_view kind);

// The import's table from asset id to the stored copy's path.
using StoredAssetPaths = std::map<std::string, std::string, std::less<>>;

// The new value of an imported image field: none when blank, the stored path
// of a reference, "invalid_asset_reference" otherwise.
[[nodiscard]] base::Result<std::optional<std::string>> resolve_package_asset_reference(
    const std::optional<std::string>& value, const StoredAssetPaths& stored);

// Reading a package: the text into a generic value, the manifest alone and
// its checks, then the whole document.
[[nodiscard]] base::Result<StyleTemplatePackageFile> read_style_template_package_text(std::string_view text);
[[nodiscard]] base::Result<MjStyleCodePackageFile> read_mj_style_code_package_text(std::string_view text);

[[nodiscard]] base::Status export_style_template_package(const ExportStyleTemplatePackagePayload& payload);
[[nodiscard]] base::Status export_mj_style_code_package(const ExportMjStyleCodePackagePayload& payload);
[[nodiscard]] base::Result<ImportStyleTemplatePackageResult> import_style_template_package(
    const shell::AppHandle& app, std::string_view package_path);
[[nodiscard]] base::Result<ImportMjStyleCodePackageResult> import_mj_style_code_package(const shell::AppHandle& app,
                                                                                        std::string_view package_path);

}  // namespace quorvane::packages
