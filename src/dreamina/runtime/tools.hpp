#pragma once
// Finding the bash that runs every tool command and a packaged copy of the
// tool. Nothing is cached: each command searches again, so a Git or tool
// installed in the meantime is found by the next one.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

enum class DreaminaGitSource { Bundled, System };

std::string_view git_source_name(DreaminaGitSource source);

struct DreaminaToolPaths {
    std::filesystem::path bash_path;
    // The Git installation's root (holding bin, usr and mingw64), when known.
    std::optional<std::filesystem::path> git_root;
    // A folder holding a regular file dreamina.exe.
    std::optional<std::filesystem::path> packaged_cli_dir;
    DreaminaGitSource git_source = DreaminaGitSource::System;
};

struct InstalledGitBash {
    std::filesystem::path bash_path;
    std::optional<std::filesystem::path> git_root;
};

inline constexpr std::string_view kGitBashMissingMessage =
    "Git Bash runtime was not found. Put a portable Git runtime in the source folder resources/portable-git/ or "
    "install Git for Windows on this machine.";

// Folders in which the application may ship extra runtimes, without repeats.
std::vector<std::filesystem::path> dreamina_resource_roots(const DreaminaContext& context);
std::optional<InstalledGitBash> find_installed_git_bash(const DreaminaContext& context);
[[nodiscard]] base::Result<DreaminaToolPaths> locate_dreamina_tools(const DreaminaContext& context);

// True for a regular file (links followed).
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace quorvane::dreamina
