/*
 * Exports style templates or style codes to a package file and imports them back, with one shared
 * set of templates steered by a StyleKind constant. An export copies the records, swaps their
 * image paths for asset ids while collecting the distinct images, fills the manifest and writes
 * the text last. An import parses the text, checks the manifest before decoding the rest, stores
 * the embedded images and then points the records at the stored copies. A share of the memory
 * budget travels with the data in both directions: until the text is written on export, and inside
 * the returned answer on import.
 */
#include "packages/style_package.hpp"

#include <chrono>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "base/memory_budget.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "codec/codec.hpp"
#include "file/file_ops.hpp"
#include "image/base64.hpp"
#include "image/commands.hpp"
#include "image/node_image.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "packages/package_file.hpp"
#include "packages/package_names.hpp"
#include "packages/style_package_records_codec.hpp"
#include "process/shutdown.hpp"
#include "shell/version.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kTarget = log::targets::kCommandsStylePresetPackage;
// Written into exported manifests and compared for equality on import, so raising it makes
// packages with the former number fail with "invalid_version".
constexpr std::uint32_t kStylePackageVersion = 1;

// What tells the two package kinds apart.
struct StyleKind {
    // The schema and kind are stamped on the manifest by an export and demanded again by an
    // import.
    std::string_view schema;
    std::string_view kind;
    // Ends in a colon and a space because the decoder's own error text is appended directly.
    std::string_view decode_failure;
    std::string_view export_path_required;
    std::string_view import_path_required;
    // A bare code, which style_preset_detail_error completes: a template named Neon whose image is
    // unreadable gives "zkpreset::missing_template_image::Neon".
    std::string_view missing_image_code;
};

// Initialised by position. All six members are string views, so two swapped lines would still
// compile and merely produce the wrong message or check.
constexpr StyleKind kTemplates{kStyleTemplateSchema,
                               kStyleTemplateKind,
                               "Failed to decode style template package: ",
                               "Style template package output path is required.",
                               "Style template package path is required.",
                               "missing_template_image"};
constexpr StyleKind kPresets{kMjStyleCodeSchema,
                             kMjStyleCodeKind,
                             "Failed to decode style code package: ",
                             "Style code package output path is required.",
                             "Style code package path is required.",
                             "missing_preset_image"};

// Whole milliseconds, the fraction cut off: 1.9 ms is logged as 1. The steady clock keeps the
// figure free of changes to the system time.
std::int64_t elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The manifest carries its export time as decimal text, not as a JSON number. A negative clock
// value fails the export before the package file is written.
base::Result<std::string> current_time_millis_text() {
    const std::int64_t now = base::current_time_millis();
    if (now < 0) return base::fail("Failed to resolve current time: the clock lies before the Unix epoch");
    return std::to_string(now);
}

// The bytes of a local image file and its trimmed path. Only a local path is
// an export image; a blank, missing or unreadable one fails with the caller's
// code and the record's name, without the system's reason.
base::Result<std::pair<std::string, std::string>> read_package_image_file(const ExportFiles& files, std::size_t index,
                                                                          std::string_view code,
                                                                          std::string_view detail) {
    // The path and the bytes are asked for with the same index, which must be the image's position
    // in the list given to ExportFiles::count.
    const std::string& path = files.path(index);
    if (path.empty()) return base::fail(style_preset_detail_error(code, detail));
    auto bytes = files.read(index);
    if (!bytes) return base::fail(style_preset_detail_error(code, detail));
    return std::pair{std::move(*bytes), path};
}

// The blobs' Base64 texts moved out of the parsed document, empty strings
// left in their place, so that decoding does not copy the largest strings of
// the package once more. Only a member that is a string is taken: every
// decoding fault stays the one it was.
std::vector<std::optional<std::string>> take_blob_texts(codec::Json& document) {
    // Gets one element for each blob, in document order, so that position i can later be matched
    // with asset_blobs[i].
    std::vector<std::optional<std::string>> taken;
    const auto blobs = document.find("assetBlobs");
    // A missing or wrongly typed list is no error here; the empty result leaves the complaint to
    // the full decode that follows.
    if (blobs == document.end() || !blobs->is_array()) return taken;
    for (auto& blob : *blobs) {
        codec::Json* text = nullptr;
        if (blob.is_object()) {
            if (const auto member = blob.find("dataBase64"); member != blob.end()) text = &*member;
        } else if (blob.is_array() && blob.size() >= 3) {
            // A blob may also come as an array, its members in declared order: id, file name,
            // Base64 text. The text is therefore at index 2, and a shorter array has none to take.
            text = &blob[2];
        }
        if (text != nullptr && text->is_string()) {
            taken.emplace_back(std::move(text->get_ref<std::string&>()));
            // A moved-from string has an unspecified value. Clearing it leaves a definite empty
            // string, so the member is still present and still a string when the document is
            // decoded.
            text->get_ref<std::string&>().clear();
        } else {
            // The empty optional holds the place of a blob without a text; skipping it would shift
            // the later texts onto the wrong blobs.
            taken.emplace_back();
        }
    }
    return taken;
}

base::Result<codec::Json> parse_style_package(std::string_view text) {
    // Through a generic value first: a repeated key keeps its last value and
    // members are examined in byte order of their keys.
    auto document = codec::parse_json(text);
    if (!document) return base::fail("Failed to parse style preset package file: " + document.error().text());
    return std::move(*document);
}

// Decodes the manifest by itself first, so a package of the other kind is refused with its own
// error code and not with a decoding fault about members it was never meant to have.
template <class File>
base::Result<File> decode_style_package(codec::Json document, const StyleKind& kind) {
    if (!document.is_object() || !document.contains("manifest"))
        return base::fail("Style preset package manifest is missing.");
    auto manifest = codec::from_value<StylePresetPackageManifest>(document["manifest"]);
    if (!manifest) return base::fail("Failed to decode style preset package manifest: " + manifest.error().text());
    RETURN_IF_ERROR(check_style_preset_manifest(*manifest, kind.schema, kind.kind));
    // Must come after the manifest checks and before from_value, which would otherwise copy the
    // Base64 texts out of the tree.
    auto texts = take_blob_texts(document);
    auto file = codec::from_value<File>(document);
    if (!file) return base::fail(std::string(kind.decode_failure) + file.error().text());
    // Puts the texts back by position. An empty optional leaves whatever the decoder produced, and
    // the second bound covers a document from which no texts were taken.
    for (std::size_t i = 0; i < file->asset_blobs.size() && i < texts.size(); ++i) {
        if (texts[i]) file->asset_blobs[i].data_base64 = std::move(*texts[i]);
    }
    return std::move(*file);
}

// Works on text already in memory and so returns the bare file, without the memory share that
// reading from a path yields.
template <class File>
base::Result<File> read_style_package_text(std::string_view text, const StyleKind& kind) {
    ASSIGN_OR_RETURN(codec::Json document, parse_style_package(text));
    return decode_style_package<File>(std::move(document), kind);
}

// A package read from its file, with the share its text and tree took; the
// share stays until the import's answer has been written.
template <class File>
struct CountedStylePackage {
    File file;
    base::MemoryShare share;
};

template <class File>
base::Result<CountedStylePackage<File>> read_style_package(const fs::path& path, const StyleKind& kind) {
    // The tree and the share are declared outside the block because both must outlive the text
    // that is released at its end.
    codec::Json document;
    base::MemoryShare share;
    {
        // The text goes as soon as it is parsed: a package of many images
        // would otherwise be held twice while it is decoded.
        ASSIGN_OR_RETURN(CountedPackageText text,
                         read_package_text(path, "Failed to read style preset package file: ", process::stop_token(),
                                           base::memory_wait_deadline()));
        // Moved out before the text object is destroyed, since the share also has to cover the
        // tree parsed from it.
        share = std::move(text.share);
        ASSIGN_OR_RETURN(document, parse_style_package(text.text));
    }
    // The tree is handed over by move, so it lives no longer than the decoding and is not kept
    // beside the finished records.
    ASSIGN_OR_RETURN(File file, decode_style_package<File>(std::move(document), kind));
    return CountedStylePackage<File>{std::move(file), std::move(share)};
}

// A package being exported: the document with its blob list still empty, and
// the bytes of the files that list is to carry.
template <class File>
struct StyleExport {
    // Its asset_blobs member stays empty; the raw images are in the list below and are joined to
    // the text by write_style_package.
    File file;
    std::vector<PackageBlobBytes> blobs;
    ExportFiles files;  // the blobs' share, until the text is written
};

// Serialises the document with its empty blob list and lets package_text_with_blobs supply the
// images. The complete text is built before the write starts, and a failed write is reported with
// the cause taken from the file layer.
template <class File>
base::Status write_style_package(const fs::path& path, const StyleExport<File>& exported) {
    const std::string text = package_text_with_blobs(codec::to_text_indented(exported.file), exported.blobs);
    if (auto written = write_package_file(path, text); !written)
        return base::fail("Failed to write style preset package file: " + package_write_cause(written.error()));
    return {};
}

// Takes the entries out of the assets, leaving them without any. The category, template and preset
// counts keep their zero default, to be set by the fill step of the export.
StylePresetPackageManifest export_manifest(const StyleKind& kind, std::string exported_at, PackageAssets& assets) {
    StylePresetPackageManifest manifest;
    manifest.schema = kind.schema;
    manifest.version = kStylePackageVersion;
    manifest.exported_at = std::move(exported_at);
    manifest.app_version = std::string(shell::kAppVersion);
    manifest.package_kind = kind.kind;
    // Read before the next line moves the entries away; afterwards the size would no longer be the
    // number of assets.
    manifest.asset_count = assets.entries.size();
    manifest.assets = std::move(assets.entries);
    return manifest;
}

// The export common to both kinds: every record's image embedded, then the
// file written once everything else has succeeded.
template <class File, class Records, class Fill>
base::Result<StyleExport<File>> build_export(std::string_view target_path, const StyleKind& kind, Records records,
                                             Fill fill, fs::path& target) {
    // The records arrived by value, so rewriting their image fields below leaves the caller's
    // payload as it was.
    const std::string trimmed(base::trim_unicode_white_space(target_path));
    if (trimmed.empty()) return base::fail(std::string(kind.export_path_required));
    // Handed back through the out parameter, so that the later write goes to this same absolute
    // path.
    target = fs::absolute(trimmed);
    RETURN_IF_ERROR(ensure_output_parent_dir(target));
    // Every image's bytes and their Base64 text counted before the first is read.
    std::vector<std::string> paths;
    // Lists images in record order and leaves out records without one. A blank path is kept as an
    // empty string: dropping it would shift the indexes after it, and its record is to fail by
    // name later.
    for (const auto& record : records) {
        if (record.image_url) paths.emplace_back(base::trim_unicode_white_space(*record.image_url));
    }
    ASSIGN_OR_RETURN(ExportFiles files, ExportFiles::count(paths, process::stop_token(), base::memory_wait_deadline()));
    PackageAssets assets;
    // Counts images, not records. With records A (image), B (none) and C (image), the list holds
    // two paths, A uses index 0 and C index 1. The skip below must match the test in the loop
    // above.
    std::size_t index = 0;
    for (auto& record : records) {
        if (!record.image_url) continue;
        RETURN_IF_ERROR(
            embed_record_image(record.image_url, record.name, kind.missing_image_code, files, index++, assets));
    }
    ASSIGN_OR_RETURN(std::string exported_at, current_time_millis_text());
    StyleExport<File> exported;
    // Moved into the result because the share it holds has to last through the writing, beyond the
    // end of this function.
    exported.files = std::move(files);
    exported.blobs = std::move(assets.blobs);
    // Assigns the whole manifest, so it must precede fill: in the reverse order the record counts
    // set by fill would be overwritten with zeros.
    exported.file.manifest = export_manifest(kind, std::move(exported_at), assets);
    fill(exported.file, std::move(records));
    return exported;
}

// Stores every blob's image and fills the table from asset id to stored path.
base::Result<StoredAssetPaths> store_package_asset_blobs(const shell::AppHandle& app,
                                                         const StylePresetPackageManifest& manifest,
                                                         const std::vector<StylePresetPackageAssetBlob>& blobs) {
    // Filled as the images are stored and returned only when every blob has succeeded; records are
    // resolved against it afterwards.
    StoredAssetPaths stored;
    const image::PersistMedia persist = image::media_writer_for(app, std::nullopt);
    // The index leads to entries inside the manifest, which therefore has to stay unchanged and
    // alive during the loop.
    const auto entries = index_entries_by_id(manifest.assets);
    for (const auto& blob : blobs) {
        const auto found = entries.find(blob.id);
        // A blob whose id has no manifest entry is refused with the same code as one whose Base64
        // text does not decode.
        if (found == entries.end()) return base::fail(style_preset_error("invalid_asset_blob"));
        const StylePresetPackageAssetEntry* entry = found->second;
        auto bytes = image::base64_decode(blob.data_base64);
        if (!bytes) return base::fail(style_preset_error("invalid_asset_blob"));
        // The blob's own file name decides the extension, and the manifest's original name is the
        // fallback. If neither gives one, the image is passed on without an extension.
        auto extension = normalized_file_extension(blob.file_name);
        if (!extension) extension = normalized_file_extension(entry->original_file_name);
        ASSIGN_OR_RETURN(std::string path, image::persist_image_binary(*bytes, extension, persist));
        // When an id occurs twice among the blobs, the path stored last is the one that references
        // resolve to.
        stored.insert_or_assign(blob.id, std::move(path));
    }
    return stored;
}

// Replaces package references in place by stored paths and stops at the first record that cannot
// be resolved. The blobs must have been stored already, as the table is the sole source of paths.
template <class Records>
base::Status resolve_record_images(Records& records, const StoredAssetPaths& stored) {
    for (auto& record : records) {
        ASSIGN_OR_RETURN(record.image_url, resolve_package_asset_reference(record.image_url, stored));
    }
    return {};
}

std::string trimmed_package_path(std::string_view package_path) {
    return std::string(base::trim_unicode_white_space(package_path));
}

}  // namespace

std::string style_preset_error(std::string_view code) {
    return "zkpreset::" + std::string(code);
}

// Carriage returns and line feeds are replaced one for one, so "Neon\r\nCity" becomes "Neon  City"
// with two spaces.
std::string style_preset_detail_error(std::string_view code, std::string_view detail) {
    std::string text = style_preset_error(code) + "::";
    for (const char c : detail) text.push_back(c == '\r' || c == '\n' ? ' ' : c);
    return text;
}

// A path without a final component passes an empty string to the sanitiser, which then decides the
// name.
std::string style_asset_file_name(std::string_view source_path) {
    return sanitize_package_file_name(final_path_component(source_path).value_or(std::string()));
}

// Images with equal bytes share an asset: contents X, Y, X in that order yield asset-1, asset-2
// and asset-1. A repeat adds nothing, so the file name stays that of the first path seen.
std::string register_package_asset(std::string bytes, std::string_view source_path, PackageAssets& assets) {
    const std::string digest = base::md5_hex(bytes);
    if (const auto known = assets.id_by_digest.find(digest); known != assets.id_by_digest.end()) return known->second;
    // Numbered from the count of distinct digests so far, starting at 1. The digest is added
    // further down, so the next new image gets the next number.
    std::string id = "asset-" + std::to_string(assets.id_by_digest.size() + 1);
    const std::string file_name = style_asset_file_name(source_path);
    // The entry goes in first because it needs the size of the bytes that the blob line moves
    // away. Both lists grow together and stay in the same order.
    assets.entries.push_back({id, file_name, bytes.size()});
    assets.blobs.push_back({id, file_name, std::move(bytes)});
    assets.id_by_digest.emplace(digest, id);
    return id;
}

// Leaves a record without an image alone. The field is overwritten only after the file has been
// read, with a value such as "__zkpreset_asset__:asset-1".
base::Status embed_record_image(std::optional<std::string>& image_url, std::string_view name, std::string_view code,
                                const ExportFiles& files, std::size_t index, PackageAssets& assets) {
    if (!image_url) return {};
    ASSIGN_OR_RETURN(auto image, read_package_image_file(files, index, code, name));
    image_url = std::string(kStyleAssetPrefix) + register_package_asset(std::move(image.first), image.second, assets);
    return {};
}

// Tests schema, version and kind in that order, and the first mismatch decides the code.
base::Status check_style_preset_manifest(const StylePresetPackageManifest& manifest, std::string_view schema,
                                         std::string_view kind) {
    if (manifest.schema != schema) {
        // The expected schema is already ruled out here, so a match with either known one means
        // the package is of the other kind. An unknown schema is "invalid_schema" instead.
        const bool other_kind = manifest.schema == kStyleTemplateSchema || manifest.schema == kMjStyleCodeSchema;
        return base::fail(style_preset_error(other_kind ? "package_kind_mismatch" : "invalid_schema"));
    }
    if (manifest.version != kStylePackageVersion) return base::fail(style_preset_error("invalid_version"));
    // Reached with the right schema and version, this catches a manifest whose kind contradicts
    // its schema.
    if (manifest.package_kind != kind) return base::fail(style_preset_error("package_kind_mismatch"));
    return {};
}

// Accepts nothing but references to assets of this package. A plain path or web address in the
// field is an error, as is a reference with an unknown id.
base::Result<std::optional<std::string>> resolve_package_asset_reference(const std::optional<std::string>& value,
                                                                         const StoredAssetPaths& stored) {
    if (!value) return std::optional<std::string>();
    const std::string_view trimmed = base::trim_unicode_white_space(*value);
    if (trimmed.empty()) return std::optional<std::string>();
    if (trimmed.starts_with(kStyleAssetPrefix)) {
        // Looks up the part after the prefix: "__zkpreset_asset__:asset-2" searches for "asset-2".
        // The table's transparent comparison takes the view without building a string.
        const auto found = stored.find(trimmed.substr(kStyleAssetPrefix.size()));
        if (found != stored.end()) return std::optional<std::string>(found->second);
    }
    return base::fail(style_preset_error("invalid_asset_reference"));
}

base::Result<StyleTemplatePackageFile> read_style_template_package_text(std::string_view text) {
    return read_style_package_text<StyleTemplatePackageFile>(text, kTemplates);
}

base::Result<MjStyleCodePackageFile> read_mj_style_code_package_text(std::string_view text) {
    return read_style_package_text<MjStyleCodePackageFile>(text, kPresets);
}

// Builds the export in memory, then writes it. The lambda may capture the payload by reference
// because build_export calls it before returning.
base::Status export_style_template_package(const ExportStyleTemplatePackagePayload& payload) {
    const auto start = Clock::now();
    fs::path target;
    ASSIGN_OR_RETURN(const auto exported, build_export<StyleTemplatePackageFile>(
                                              payload.target_path, kTemplates, payload.data.templates,
                                              [&payload](StyleTemplatePackageFile& out, auto templates) {
                                                  out.manifest.category_count = payload.data.categories.size();
                                                  // Counted before the templates are moved into the
                                                  // document below.
                                                  out.manifest.template_count = templates.size();
                                                  out.data.categories = payload.data.categories;
                                                  out.data.templates = std::move(templates);
                                              },
                                              target));
    RETURN_IF_ERROR(write_style_package(target, exported));
    const auto& file = exported.file;
    log::info(kTarget, "export_style_template_package done: categories={}, templates={}, assets={}, elapsed={}ms",
              file.manifest.category_count, file.manifest.template_count, file.manifest.asset_count, elapsed_ms(start));
    return {};
}

// Same course as the template export, but the manifest has just a preset count to fill; its
// category and template counts remain zero.
base::Status export_mj_style_code_package(const ExportMjStyleCodePackagePayload& payload) {
    const auto start = Clock::now();
    fs::path target;
    ASSIGN_OR_RETURN(const auto exported, build_export<MjStyleCodePackageFile>(
                                              payload.target_path, kPresets, payload.data.presets,
                                              [](MjStyleCodePackageFile& out, auto presets) {
                                                  // Taken before the move on the next line empties the
                                                  // list.
                                                  out.manifest.preset_count = presets.size();
                                                  out.data.presets = std::move(presets);
                                              },
                                              target));
    RETURN_IF_ERROR(write_style_package(target, exported));
    const auto& file = exported.file;
    log::info(kTarget, "export_mj_style_code_package done: presets={}, assets={}, elapsed={}ms",
              file.manifest.preset_count, file.manifest.asset_count, elapsed_ms(start));
    return {};
}

// Reads and checks the package, stores its images, then resolves the templates' references. The
// order is fixed: storing needs the decoded blobs, and resolving needs the paths that storing
// returns.
base::Result<ImportStyleTemplatePackageResult> import_style_template_package(const shell::AppHandle& app,
                                                                             std::string_view package_path) {
    const auto start = Clock::now();
    const std::string path = trimmed_package_path(package_path);
    if (path.empty()) return base::fail(std::string(kTemplates.import_path_required));
    ASSIGN_OR_RETURN(auto counted, read_style_package<StyleTemplatePackageFile>(path, kTemplates));
    // A reference into the counted package, so changes to the records reach the answer built at
    // the end.
    StyleTemplatePackageFile& file = counted.file;
    ASSIGN_OR_RETURN(const StoredAssetPaths stored, store_package_asset_blobs(app, file.manifest, file.asset_blobs));
    RETURN_IF_ERROR(resolve_record_images(file.data.templates, stored));
    // Logged before the manifest is moved into the answer. The counts are those the manifest
    // states, not a recount of the lists.
    log::info(kTarget, "import_style_template_package done: categories={}, templates={}, assets={}, elapsed={}ms",
              file.manifest.category_count, file.manifest.template_count, file.manifest.asset_count, elapsed_ms(start));
    // The answer carries the trimmed path and takes over the share along with the data. The Base64
    // blobs are not passed on and go when the function returns.
    return ImportStyleTemplatePackageResult{path, std::move(file.manifest), std::move(file.data),
                                            std::move(counted.share)};
}

// The preset counterpart of the template import, with the same fixed order of reading, storing and
// resolving.
base::Result<ImportMjStyleCodePackageResult> import_mj_style_code_package(const shell::AppHandle& app,
                                                                          std::string_view package_path) {
    const auto start = Clock::now();
    const std::string path = trimmed_package_path(package_path);
    if (path.empty()) return base::fail(std::string(kPresets.import_path_required));
    ASSIGN_OR_RETURN(auto counted, read_style_package<MjStyleCodePackageFile>(path, kPresets));
    MjStyleCodePackageFile& file = counted.file;
    ASSIGN_OR_RETURN(const StoredAssetPaths stored, store_package_asset_blobs(app, file.manifest, file.asset_blobs));
    // From here on, a preset's image field is either empty or the path of a stored copy.
    RETURN_IF_ERROR(resolve_record_images(file.data.presets, stored));
    log::info(kTarget, "import_mj_style_code_package done: presets={}, assets={}, elapsed={}ms",
              file.manifest.preset_count, file.manifest.asset_count, elapsed_ms(start));
    // The share moves with the records, so the budget stays charged for as long as the caller
    // holds the answer.
    return ImportMjStyleCodePackageResult{path, std::move(file.manifest), std::move(file.data),
                                          std::move(counted.share)};
}

}  // namespace quorvane::packages
