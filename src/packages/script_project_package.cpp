/*
 * Packs a project tree and the local files it refers to into one JSON document, and reads such a
 * document back for a preview or an import. Export checks and reads the assets, swaps their match
 * values in the tree for prefixed asset ids, then writes the file. Import goes the other way: it
 * decodes the blobs into a hidden folder, renames that into place and swaps the prefixed ids for
 * the new file paths. Preview and import share one reader, which checks schema and version, and
 * both hand its memory share on with the tree.
 */
#include "packages/script_project_package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <sys/stat.h>

#include "base/memory_budget.hpp"
#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/codec.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "image/base64.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "packages/package_file.hpp"
#include "packages/package_names.hpp"
#include "packages/script_project_records_codec.hpp"
#include "process/shutdown.hpp"
#include "shell/version.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kTarget = log::targets::kCommandsScriptProjectPackage;

// Taken from a steady clock, so a change of the system time during the work cannot distort the
// figure.
std::int64_t elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The project may be any JSON value, so null, a missing member or one that is not an array counts
// as 0 instead of failing the export.
std::uint64_t member_array_size(const codec::Json& project, const char* key) {
    if (!project.is_object()) return 0;
    const auto found = project.find(key);
    return found != project.end() && found->is_array() ? found->size() : 0;
}

std::string package_write_failure(const file::FileError& failure) {
    // A folder in the target's place is a file that cannot be created, at
    // whichever step the replacement found it.
    if (failure.error_number == EISDIR) return "Failed to create project package file: " + package_write_cause(failure);
    // The step picks the wording: a failure once there is content to put in place says "write", an
    // earlier one says "create". A rename that fails with EISDIR was already answered above with
    // "create".
    switch (failure.step) {
        case file::FileStep::Write:
        case file::FileStep::Sync:
        case file::FileStep::Close:
        case file::FileStep::Rename: return "Failed to write project package file: " + package_write_cause(failure);
        default: return "Failed to create project package file: " + package_write_cause(failure);
    }
}

// Writes one imported file inside the fresh folder. The name is sanitised
// (no separator, never "." or "..") and new: an existing file is never
// replaced, so no asset can take another's place.
base::Status write_imported_asset(int folder_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                                  const fs::path& target) {
    // The message names `target`, the path the file will have after the commit, although the file
    // is being written in the hidden folder.
    const auto failed = [&target](const file::FileError& error) {
        return base::fail("Failed to write imported asset " + storage::path_text(target) + ": " + error.text());
    };
    auto file = file::open_regular_file_for_write_at(folder_fd, name, O_CREAT | O_EXCL, 0644);
    if (!file) return failed(file.error());
    // A view over the same bytes, not a copy. The explicit size carries zero bytes through, where
    // a C string would end at the first one.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = file::write_all(file->get(), text); !written) return failed(written.error());
    // Closed by hand so that an error reported only at close still fails the import.
    if (auto closed = file->close(); !closed) return failed(closed.error());
    return {};
}

}  // namespace

// The whole record must parse before the schema is looked at, so a document of another shape fails
// as a parse error. The schema comes before the version because a version number means nothing
// under a foreign schema. The version must match exactly: with 2 expected, both 1 and 3 are
// refused.
base::Result<ScriptProjectPackageFile> read_script_project_package_text(std::string_view bytes) {
    auto file = codec::from_text<ScriptProjectPackageFile>(bytes);
    if (!file) return base::fail("Failed to parse project package file: " + file.error().text());
    if (file->manifest.schema != kScriptProjectPackageSchema)
        return base::fail("Unsupported project package schema: " + file->manifest.schema);
    if (file->manifest.version != kScriptProjectPackageVersion)
        return base::fail("Unsupported project package version: " + std::to_string(file->manifest.version));
    return std::move(*file);
}

base::Result<CountedScriptProjectPackage> read_script_project_package(const fs::path& path) {
    ASSIGN_OR_RETURN(CountedPackageText read, read_package_text(path, "Failed to read project package file: ",
                                                                process::stop_token(), base::memory_wait_deadline()));
    ASSIGN_OR_RETURN(ScriptProjectPackageFile file, read_script_project_package_text(read.text));
    // The share leaves with the tree, so the budget stays charged for as long as the caller keeps
    // the package.
    return CountedScriptProjectPackage{std::move(file), std::move(read.share)};
}

std::string write_script_project_package_text(const ScriptProjectPackageFile& file) {
    return codec::to_text_indented(file);
}

// Walks the tree in place, depth first. With a map of "a" to "b" and "b" to "c", the value "a"
// becomes "b" and stays so, while "see a" is left alone because only whole strings match.
void rewrite_package_asset_references(codec::Json& value, const std::unordered_map<std::string, std::string>& map) {
    if (map.empty()) return;
    if (value.is_string()) {
        const auto found = map.find(value.get_ref<const std::string&>());
        if (found != map.end()) value = found->second;
        return;
    }
    if (value.is_array() || value.is_object()) {
        for (auto& element : value) rewrite_package_asset_references(element, map);
    }
}

namespace {

// Both `create` and the clean-up build their path from this name; if they differed, dead folders
// would never be found.
constexpr std::string_view kImportsFolder = "script-project-packages";
constexpr std::string_view kPartialSuffix = ".partial";

// A hidden import folder ".<uuid>.partial" is its own work's name.
std::optional<std::string> partial_import_owner(std::string_view entry) {
    // The suffix has 8 characters, so a name needs at least 10: the dot, one character or more,
    // and the suffix. ".a.partial" passes, "..partial" does not. The length test comes first,
    // which keeps `front` off an empty name.
    if (entry.size() <= kPartialSuffix.size() + 1 || entry.front() != '.' || !entry.ends_with(kPartialSuffix))
        return std::nullopt;
    // The full name is returned, dot and suffix included, because `create` makes the marker under
    // exactly that name.
    return std::string(entry);
}

}  // namespace

// Committed imports are passed over: their folder is a bare uuid, for which `partial_import_owner`
// gives no name.
void clear_dead_script_project_imports(const fs::path& storage_root) {
    file::clear_dead_marked_entries(storage_root / kImportsFolder, partial_import_owner);
}

// The order matters: the parent folder first, since marker and work folder lie in it, then the
// clean-up, the marker and last the hidden folder.
base::Result<ScriptProjectImportFolder> ScriptProjectImportFolder::create(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(const fs::path root, storage::resolve_storage_root(app));
    const fs::path parent = root / kImportsFolder;
    // One id gives both names, so the hidden and the final folder are siblings and the commit is a
    // rename within one parent.
    const std::string id = base::new_uuid_v4();
    std::error_code error;
    file::create_directories(parent, error);
    if (error) return base::fail("Failed to create package import directory: " + base::os_error_text(error));
    clear_dead_script_project_imports(root);
    // Hidden while it fills: nothing that lists the imports takes it for one.
    const std::string hidden = "." + id + std::string(kPartialSuffix);
    // Made before the folder it stands for. The other way round, another import's clean-up could
    // meet the folder without a marker and remove it as dead.
    auto marker = file::WriterMarker::create(parent, hidden);
    if (!marker) return base::fail("Failed to create package import directory: " + marker.error().text());
    ScriptProjectImportFolder folder(std::move(*marker), parent / hidden, parent / id);
    if (auto made = file::make_folder(folder.work_, 0755); !made) {
        // Nothing was made here, so the destructor must not remove whatever may stand at that
        // path.
        folder.work_.clear();
        return base::fail("Failed to create package import directory: " +
                          base::os_error_text(made.error().error_number));
    }
    return folder;
}

// Until the rename succeeds `work_` keeps its path, so after a failure the destructor still
// removes the folder. Afterwards `work_path` is empty; paths needed later must come from
// `final_path`.
base::Status ScriptProjectImportFolder::commit() {
    if (auto renamed = file::rename_replacing(work_, final_); !renamed)
        return base::fail("Failed to create package import directory: " +
                          base::os_error_text(renamed.error().error_number));
    work_.clear();
    // The rename is a change to the parent folder, so it is the parent that is synced.
    file::sync_directory(final_.parent_path());
    return {};
}

// The body runs before the members are destroyed, so the marker is still held while the folder is
// removed. The error code overload reports a failure without throwing out of the destructor.
ScriptProjectImportFolder::~ScriptProjectImportFolder() {
    if (work_.empty()) return;
    std::error_code ignored;
    file::remove_all(work_, ignored);
}

std::string package_asset_file_name(std::string_view path) {
    const auto component = final_path_component(path);
    return component ? sanitize_package_file_name(*component) : std::string("asset.bin");
}

std::string package_asset_archive_path(const ExportScriptProjectPackageAssetInput& asset) {
    // A blank archive name counts as none. With id "a1", no archive name and source "/x/pic.png"
    // the result is "assets/a1/pic.png", provided the sanitiser leaves both parts unchanged.
    const std::string name = asset.archive_file_name && !base::is_blank(*asset.archive_file_name)
                                 ? sanitize_package_file_name(*asset.archive_file_name)
                                 : package_asset_file_name(asset.source_path);
    return "assets/" + sanitize_package_file_name(asset.id) + "/" + name;
}

base::Status export_script_project_package(const ExportScriptProjectPackagePayload& payload) {
    const auto start = Clock::now();
    const std::string target(base::trim_unicode_white_space(payload.target_path));
    if (target.empty()) return base::fail("Project package output path is required.");
    const fs::path target_path = fs::absolute(target);
    RETURN_IF_ERROR(ensure_output_parent_dir(target_path));

    ScriptProjectPackageFile file;
    file.project = payload.project;
    std::vector<PackageBlobBytes> blobs;  // written after the rest of the document
    std::unordered_map<std::string, std::string> references;
    std::vector<std::string> sources;
    // First pass: checks only, so a missing asset ends the export before any file is read. Each
    // asset either adds one source or returns, which keeps `sources[i]` paired with
    // `payload.assets[i]`.
    for (const auto& asset : payload.assets) {
        if (base::is_blank(asset.id))
            return base::fail("Encountered an asset with an empty id while exporting package.");
        std::string source(base::trim_unicode_white_space(asset.source_path));
        // Links are followed, so a link whose target is gone counts as missing.
        if (source.empty() || !base::path_from_text(source) || !file::stat_path(source, /*follow_link=*/true))
            return base::fail("Failed to export package because a local asset is missing: " + asset.source_path);
        sources.push_back(std::move(source));
    }
    // Every file's bytes and their Base64 text counted before the first is read.
    ASSIGN_OR_RETURN(const ExportFiles files,
                     ExportFiles::count(sources, process::stop_token(), base::memory_wait_deadline()));
    for (std::size_t index = 0; index < payload.assets.size(); ++index) {
        const auto& asset = payload.assets[index];
        const std::string& source = sources[index];
        auto bytes = files.read(index);
        if (!bytes) return base::fail("Failed to read packaged asset " + source + ": " + bytes.error().text());
        // For id "a1" each match value maps to "__zkpkg_asset__:a1". Blank ones are skipped, since
        // they would turn every equal blank string in the project into a reference. If two assets
        // share a match value, the later one wins.
        for (const auto& match : asset.match_values) {
            if (!base::is_blank(match)) references[match] = std::string(kScriptPackageAssetPrefix) + asset.id;
        }
        // Must come before the blob below, which moves the bytes away. The size recorded is that
        // of the raw file, not of its Base64 text.
        file.manifest.assets.push_back({asset.id, package_asset_archive_path(asset),
                                        final_path_component(source).value_or("asset.bin"), bytes->size()});
        const bool named = asset.archive_file_name && !base::is_blank(*asset.archive_file_name);
        blobs.push_back(
            {asset.id, named ? *asset.archive_file_name : package_asset_file_name(source), std::move(*bytes)});
    }
    // Needs the references of all assets, so it follows the loop. It changes the copy in `file`;
    // the payload's tree stays as it was.
    rewrite_package_asset_references(file.project, references);

    auto& manifest = file.manifest;
    manifest.schema = kScriptProjectPackageSchema;
    manifest.version = kScriptProjectPackageVersion;
    manifest.exported_at = payload.info.exported_at;
    manifest.app_version = std::string(shell::kAppVersion);
    manifest.project_type = payload.info.project_type;
    manifest.project_id = payload.info.project_id;
    manifest.project_name = payload.info.project_name;
    manifest.title = payload.info.title;
    // Counted after the loop has added every entry. The rewrite above replaces only strings, so it
    // does not alter the node and edge counts.
    manifest.asset_count = manifest.assets.size();
    manifest.node_count = member_array_size(file.project, "nodes");
    manifest.edge_count = member_array_size(file.project, "edges");

    // `file.asset_blobs` is left empty; the bytes travel in `blobs` and join the text here.
    const std::string text = package_text_with_blobs(write_script_project_package_text(file), blobs);
    if (auto written = write_package_file(target_path, text); !written)
        return base::fail(package_write_failure(written.error()));
    log::info(kTarget, "export_script_project_package done: nodes={}, edges={}, assets={}, elapsed={}ms",
              manifest.node_count, manifest.edge_count, manifest.asset_count, elapsed_ms(start));
    return {};
}

// Writes nothing and decodes no blob, so a package with broken Base64 can still be previewed and
// then fail to import. The blobs go when this returns; manifest, tree and share move into the
// answer.
base::Result<ScriptProjectPackagePreview> preview_script_project_package(std::string_view package_path) {
    const std::string path(base::trim_unicode_white_space(package_path));
    if (path.empty()) return base::fail("Project package path is required.");
    ASSIGN_OR_RETURN(CountedScriptProjectPackage counted, read_script_project_package(path));
    ScriptProjectPackageFile& file = counted.file;
    ScriptProjectPackagePreview preview;
    preview.source_name = final_path_component(path).value_or(std::string());
    preview.package_path = path;
    preview.manifest = std::move(file.manifest);
    preview.project = std::move(file.project);
    preview.share = std::move(counted.share);
    return preview;
}

base::Result<ScriptProjectPackageImportResult> import_script_project_package(const shell::AppHandle& app,
                                                                             std::string_view package_path) {
    const auto start = Clock::now();
    const std::string path(base::trim_unicode_white_space(package_path));
    if (path.empty()) return base::fail("Project package path is required.");
    // Counted until the tree and the decoded assets are done with: the
    // answer takes the share along.
    ASSIGN_OR_RETURN(CountedScriptProjectPackage counted, read_script_project_package(path));
    ScriptProjectPackageFile& file = counted.file;
    // Created only after the package has been read and accepted, so an unreadable one leaves the
    // storage folder untouched. From here on any early return removes the hidden folder through
    // the destructor.
    ASSIGN_OR_RETURN(ScriptProjectImportFolder folder, ScriptProjectImportFolder::create(app));
    const fs::path assets = folder.work_path() / "assets";
    // The references name the folder the import ends in.
    const fs::path final_assets = folder.final_path() / "assets";
    if (auto made = file::make_folder(assets, 0755); !made)
        return base::fail("Failed to create imported asset directory: " +
                          base::os_error_text(made.error().error_number));
    // O_NOFOLLOW makes the open fail if a link stands in the folder's place. The assets are then
    // written relative to this descriptor.
    auto assets_opened = file::open_folder(assets, O_NOFOLLOW);
    if (!assets_opened)
        return base::fail("Failed to create imported asset directory: " +
                          base::os_error_text(assets_opened.error().error_number));
    const file::FileDescriptor assets_fd = std::move(*assets_opened);

    std::unordered_map<std::string, std::string> references;
    // The index hands out pointers to manifest entries, so the manifest must stay where it is
    // until the loop is done; it is moved only into the answer.
    const auto entries = index_entries_by_id(file.manifest.assets);
    // Different ids and file names can sanitise to one name ("a" + "b-c.png"
    // and "a-b" + "c.png"); each blob still gets a file of its own.
    std::unordered_map<std::string, int> used_names;
    for (const auto& blob : file.asset_blobs) {
        const auto found = entries.find(blob.id);
        if (found == entries.end()) return base::fail("Manifest entry missing for packaged asset " + blob.id);
        const ScriptProjectPackageAssetEntry* entry = found->second;
        const std::string name = claim_unused_file_name(
            sanitize_package_file_name(entry->id) + "-" + sanitize_package_file_name(entry->original_file_name),
            used_names);
        // Used for messages and references only. The file itself is written through the descriptor
        // and reaches this path with the commit.
        const fs::path target = final_assets / name;
        auto bytes = image::base64_decode(blob.data_base64);
        if (!bytes) return base::fail("Failed to decode packaged asset " + blob.id + ": " + bytes.error());
        RETURN_IF_ERROR(write_imported_asset(assets_fd.get(), name, *bytes, target));
        // The key has the same form that export puts into the tree, prefix plus id, so the rewrite
        // below finds it as a whole string.
        references[std::string(kScriptPackageAssetPrefix) + entry->id] = storage::path_text(target);
    }
    // Committed before the tree is rewritten and returned, so the answer never names files that
    // are not in place yet.
    RETURN_IF_ERROR(folder.commit());
    rewrite_package_asset_references(file.project, references);
    // The asset count logged is the one the manifest states, not a count of the files written.
    log::info(kTarget, "import_script_project_package done: assets={}, elapsed={}ms", file.manifest.asset_count,
              elapsed_ms(start));
    return ScriptProjectPackageImportResult{path, std::move(file.manifest), std::move(file.project),
                                            std::move(counted.share)};
}

}  // namespace quorvane::packages
