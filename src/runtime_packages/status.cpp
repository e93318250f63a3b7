/*
 * Reports the state of one package from what lies on disk, and turns the marker into text and
 * back. A status request first waits for the start-up recovery, then finds the current folder,
 * collects the missing files and derives its flags from both. An unknown id or a recovery that
 * outlasts the wait is an error, while a package that is simply absent gives an ordinary status.
 */
#include "runtime_packages/status.hpp"

#include <system_error>

#include <sys/stat.h>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "runtime_packages/layout.hpp"
#include "runtime_packages/startup_recovery.hpp"
#include "storage/path_text.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
    const auto info = file::stat_path(path, /*follow_link=*/true);
    return info && S_ISDIR(info->st_mode);
}

}  // namespace

std::string runtime_package_marker_text(const InstalledRuntimePackageManifest& marker) {
    return codec::to_text_indented(marker);
}

// An unreadable marker and one that does not parse give the same empty result, so a caller cannot
// tell them apart.
std::optional<InstalledRuntimePackageManifest> read_runtime_package_marker(const fs::path& current) {
    auto text = file::read_file_bytes(current / kMarkerFileName, file::kSmallFileMaxBytes);
    if (!text) return std::nullopt;
    auto marker = codec::from_text<InstalledRuntimePackageManifest>(*text);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

// Keeps the order of the required list; an empty result means the folder is complete.
base::Result<std::vector<std::string>> missing_runtime_package_files(std::string_view id, const fs::path& folder) {
    ASSIGN_OR_RETURN(auto required, runtime_package_required_files(id));
    std::vector<std::string> missing;
    for (std::string_view file : required) {
        // A folder standing at a required path counts as missing.
        if (!names_regular_file(folder / fs::path(std::string(file)))) missing.emplace_back(file);
    }
    return missing;
}

base::Result<RuntimePackageStatus> read_runtime_package_status(const shell::AppHandle& app,
                                                               std::string_view package_id) {
    // What a killed installation left is put back after start-up answers:
    // asked before that ends, an installed package would look missing.
    RETURN_IF_ERROR(wait_for_runtime_package_recovery());
    RuntimePackageStatus status;
    // The trimmed id serves as both lookup key and folder name, so " ffmpeg " is answered as
    // "ffmpeg".
    status.package_id = base::trimmed_copy(package_id);
    ASSIGN_OR_RETURN(fs::path current, runtime_package_current_dir(app, status.package_id));
    ASSIGN_OR_RETURN(status.missing_files, missing_runtime_package_files(status.package_id, current));
    // The marker only names the version; it never decides installed or ready.
    if (auto marker = read_runtime_package_marker(current)) status.version = std::move(marker->version);
    status.installed = is_folder(current);
    // With bin/ffmpeg present and bin/ffprobe absent, installed is true and ready false, so the
    // status carries both the path and the message.
    status.ready = status.installed && status.missing_files.empty();
    if (status.installed) status.path = storage::path_text(current);
    if (!status.ready) status.message = std::string(kNotReadyMessage);
    return status;
}

}  // namespace quorvane::runtime_packages
