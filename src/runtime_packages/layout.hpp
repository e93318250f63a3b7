#pragma once
// Where installed runtime packages live and which files make one complete.
// Every user of a package (media tools, the Dreamina bridge, the installer)
// goes through these, so the layout is decided in one place.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::runtime_packages {

inline constexpr std::string_view kRootFolderName = "runtime-packages";
inline constexpr std::string_view kCurrentFolderName = "current";
inline constexpr std::string_view kMarkerFileName = ".runtime-package.json";

// <app data>/runtime-packages, created with its parents on every call.
[[nodiscard]] base::Result<std::filesystem::path> runtime_packages_root_dir(const shell::AppHandle& app);
// The root joined with the id and "current". Creates the root only; the id is
// not checked and the package's own folders are neither looked at nor made.
[[nodiscard]] base::Result<std::filesystem::path> runtime_package_current_dir(const shell::AppHandle& app,
                                                                              std::string_view id);
// The relative paths that make an installation of `id` complete, in order.
[[nodiscard]] base::Result<std::span<const std::string_view>> runtime_package_required_files(std::string_view id);
// The current folder of `id` when every required file is a regular file in
// it; an error text otherwise (unknown id, no data folder, incomplete).
[[nodiscard]] base::Result<std::filesystem::path> locate_ready_runtime_package(const shell::AppHandle& app,
                                                                               std::string_view id);

// True when `path` (links followed) is a regular file: a folder standing at a
// required file's place does not count.
bool names_regular_file(const std::filesystem::path& path);

// Appends `path` unless an equal path (compared component by component) is
// already listed. Search lists use it so a folder is tried once.
void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

}  // namespace quorvane::runtime_packages
