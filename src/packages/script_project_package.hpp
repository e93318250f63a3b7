#pragma once
// Script project packages: the reader every consumer uses, the export, the
// preview and the import.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "file/writer_temporary.hpp"
#include "packages/script_project_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::packages {

inline constexpr std::string_view kScriptProjectPackageSchema = "nimbrella/script-project-package";
inline constexpr std::uint32_t kScriptProjectPackageVersion = 2;
inline constexpr std::string_view kScriptPackageAssetPrefix = "__zkpkg_asset__:";

// Reads the package straight from its text: a repeated member or a second
// value fails with its position; then the schema and the version.
[[nodiscard]] base::Result<ScriptProjectPackageFile> read_script_project_package_text(std::string_view bytes);
// A package read from its file, with the share of the memory budget that
// its text and tree took (see read_package_text).
struct CountedScriptProjectPackage {
    ScriptProjectPackageFile file;
    base::MemoryShare share;
};
[[nodiscard]] base::Result<CountedScriptProjectPackage> read_script_project_package(const std::filesystem::path& path);

// Two-space indented, every member, no line feed at the end.
std::string write_script_project_package_text(const ScriptProjectPackageFile& file);

// Replaces every string value equal to a key of `map` as a whole; member
// names are never touched and a replacement is not looked up again.
void rewrite_package_asset_references(codec::Json& value, const std::unordered_map<std::string, std::string>& map);

// The fresh folder "script-project-packages/<uuid>" below the storage root
// that an import fills. It is filled under a hidden name beside it and
// renamed into place by `commit`; until then, going away removes it, so a
// failed import leaves nothing behind. A marker beside it tells a killed
// import's hidden folder from one being filled: the folder's clean-up (at
// start-up and before each import) removes the former.
class ScriptProjectImportFolder {
public:
    [[nodiscard]] static base::Result<ScriptProjectImportFolder> create(const shell::AppHandle& app);
    ScriptProjectImportFolder(ScriptProjectImportFolder&& other) noexcept
        : marker_(std::move(other.marker_)), work_(std::exchange(other.work_, {})), final_(std::move(other.final_)) {}
    ScriptProjectImportFolder& operator=(ScriptProjectImportFolder&&) = delete;
    ~ScriptProjectImportFolder();

    const std::filesystem::path& work_path() const { return work_; }
    const std::filesystem::path& final_path() const { return final_; }
    [[nodiscard]] base::Status commit();

private:
    ScriptProjectImportFolder(file::WriterMarker marker, std::filesystem::path work, std::filesystem::path final_path)
        : marker_(std::move(marker)), work_(std::move(work)), final_(std::move(final_path)) {}
    file::WriterMarker marker_;   // outlives the hidden folder
    std::filesystem::path work_;  // empty once committed (or never made)
    std::filesystem::path final_;
};

// Removes the hidden folders of killed imports from the imports' folder
// below `storage_root`.
void clear_dead_script_project_imports(const std::filesystem::path& storage_root);

// The sanitised final component of a path, or "asset.bin".
std::string package_asset_file_name(std::string_view path);
std::string package_asset_archive_path(const ExportScriptProjectPackageAssetInput& asset);

[[nodiscard]] base::Status export_script_project_package(const ExportScriptProjectPackagePayload& payload);
[[nodiscard]] base::Result<ScriptProjectPackagePreview> preview_script_project_package(std::string_view package_path);
[[nodiscard]] base::Result<ScriptProjectPackageImportResult> import_script_project_package(
    const shell::AppHandle& app, std::string_view package_path);

}  // namespace quorvane::packages
