/*
 * Maps a package id to its folder and its fixed list of required files, and checks the one against
 * the other on disk. The current folder is built on the root, which is created on demand below the
 * app data folder. The readiness check asks for the file list first, so an unknown id fails before
 * any folder is made. No result is kept between calls.
 */
#include "runtime_packages/layout.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <sys/stat.h>

#include "file/file_system.hpp"

namespace quorvane::runtime_packages {
namespace {

// The tool names keep the packages' published layout: the Dreamina bridge
// looks for bash.exe and dreamina.exe by these names on every platform, while
// the ffmpeg package ships the programs under their plain Linux names.
constexpr std::array<std::string_view, 2> kFfmpegFiles{"bin/ffmpeg", "bin/ffprobe"};
constexpr std::array<std::string_view, 1> kPortableGitFiles{"bin/bash.exe"};
constexpr std::array<std::string_view, 1> kDreaminaCliFiles{"bin/dreamina.exe"};

}  // namespace

// A path that cannot be looked up gives false, the same as one of the wrong type.
bool names_regular_file(const std::filesystem::path& path) {
    const auto info = file::stat_path(path, /*follow_link=*/true);
    return info && S_ISREG(info->st_mode);
}

base::Result<std::filesystem::path> runtime_packages_root_dir(const shell::AppHandle& app) {
    auto data = app.paths().app_data_dir();
    RETURN_IF_ERROR_WITH(data, base::prefixed("failed to resolve app data dir: "));
    auto root = *data / kRootFolderName;
    std::error_code error;
    file::create_directories(root, error);
    if (error) return std::unexpected("failed to create runtime package dir: " + error.message());
    return root;
}

base::Result<std::filesystem::path> runtime_package_current_dir(const shell::AppHandle& app, std::string_view id) {
    ASSIGN_OR_RETURN(auto root, runtime_packages_root_dir(app));
    // For "ffmpeg" this gives <app data>/runtime-packages/ffmpeg/current.
    return root / std::filesystem::path(std::string(id)) / kCurrentFolderName;
}

// The match is exact, so case and surrounding spaces count and a caller trims first. The spans
// view constants with static storage and stay valid after the call.
base::Result<std::span<const std::string_view>> runtime_package_required_files(std::string_view id) {
    if (id == "ffmpeg") return std::span<const std::string_view>(kFfmpegFiles);
    if (id == "portable-git") return std::span<const std::string_view>(kPortableGitFiles);
    if (id == "dreamina-cli") return std::span<const std::string_view>(kDreaminaCliFiles);
    return std::unexpected("unknown runtime package id: " + std::string(id));
}

base::Result<std::filesystem::path> locate_ready_runtime_package(const shell::AppHandle& app, std::string_view id) {
    ASSIGN_OR_RETURN(auto required, runtime_package_required_files(id));
    ASSIGN_OR_RETURN(auto current, runtime_package_current_dir(app, id));
    // The first gap ends the check: with both ffmpeg programs absent, the error names only
    // bin/ffmpeg. missing_runtime_package_files lists them all.
    for (std::string_view file : required) {
        if (!names_regular_file(current / std::filesystem::path(std::string(file)))) {
            return std::unexpected("runtime package " + std::string(id) + " is missing " + std::string(file));
        }
    }
    return current;
}

void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
    // path's equality compares element by element, so "a//b" equals "a/b".
    if (std::ranges::find(list, path) == list.end()) list.push_back(path);
}

}  // namespace quorvane::runtime_packages
