/*
 * Builds candidate paths in order of preference and takes the first that holds the wanted file, so
 * the order of the pushes decides which copy wins. The runtime package folder goes ahead of the
 * application's resource roots, and for bash an installed Git is the last resort. The packaged
 * tool and bash are looked up independently: without the tool a field stays empty, without bash
 * the whole lookup fails.
 */
#include "dreamina/runtime/tools.hpp"

#include <array>
#include <system_error>

#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "file/file_system.hpp"
#include "runtime_packages/layout.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using runtime_packages::push_unique_path;

// The published Git layout: bash sits in bin or in usr/bin.
constexpr std::array<std::string_view, 2> kGitBashRelativePaths{"bin/bash.exe", "usr/bin/bash.exe"};
// These are joined to a Program Files folder, not to a Git root, hence the leading Git folder.
constexpr std::array<std::string_view, 2> kProgramFilesBashPaths{"Git/bin/bash.exe", "Git/usr/bin/bash.exe"};
constexpr std::array<std::string_view, 2> kProgramFilesVariables{"ProgramFiles", "ProgramFiles(x86)"};

// Drops the reason for a failed package lookup, so that the caller simply goes on to the next
// source.
std::optional<fs::path> package_dir(const DreaminaContext& context, std::string_view id) {
    auto dir = context.runtime_package_dir(id);
    if (!dir) return std::nullopt;
    return *dir;
}

void push_with_resources(std::vector<fs::path>& roots, const fs::path& folder) {
    push_unique_path(roots, folder);
    push_unique_path(roots, folder / "resources");
}

// For D:/app/resources this offers that folder, its own resources subfolder and D:/app; the fourth
// push, D:/app/resources, is a repeat and is left out. A bare root such as D:/ has no relative
// part and would only be its own parent.
void push_folder_and_parent(std::vector<fs::path>& roots, const fs::path& folder) {
    push_with_resources(roots, folder);
    if (folder.has_relative_path()) push_with_resources(roots, folder.parent_path());
}

std::optional<fs::path> first_git_bash(const fs::path& root) {
    for (std::string_view relative : kGitBashRelativePaths) {
        fs::path candidate = root / relative;
        if (is_regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

// The folder holding bin (or usr/bin) for a bash.exe in a bin folder; names
// compared in ASCII lower case.
std::optional<fs::path> git_root_of(const fs::path& bash) {
    if (base::ascii_lower(bash.filename().string()) != "bash.exe") return std::nullopt;
    const fs::path bin = bash.parent_path();
    if (base::ascii_lower(bin.filename().string()) != "bin") return std::nullopt;
    if (!bin.has_relative_path()) return std::nullopt;
    const fs::path above = bin.parent_path();
    // Both Git layouts end at the same root: C:/Git/bin/bash.exe stops here with C:/Git, while
    // C:/Git/usr/bin/bash.exe has usr above bin and needs one more step up.
    if (base::ascii_lower(above.filename().string()) != "usr") return above;
    if (!above.has_relative_path()) return std::nullopt;
    return above.parent_path();
}

}  // namespace

std::string_view git_source_name(DreaminaGitSource source) {
    return source == DreaminaGitSource::Bundled ? "bundled" : "system";
}

// The error code is dropped, so callers get a plain yes or no and cannot tell why a path did not
// qualify.
bool is_regular_file_at(const fs::path& path) {
    std::error_code error;
    return file::is_regular_file(path, error);
}

std::vector<fs::path> dreamina_resource_roots(const DreaminaContext& context) {
    std::vector<fs::path> roots;
    if (auto resources = context.resource_dir()) push_folder_and_parent(roots, *resources);
    // The resource folder's roots are already in the list, so those around the executable come
    // second.
    if (auto executable = context.executable_path(); executable && executable->has_relative_path()) {
        push_folder_and_parent(roots, executable->parent_path());
    }
    return roots;
}

std::optional<InstalledGitBash> find_installed_git_bash(const DreaminaContext& context) {
    std::vector<fs::path> candidates;
    for (std::string_view variable : kProgramFilesVariables) {
        auto value = context.environment(variable);
        // An unset variable or one that is not valid UTF-8 is skipped; the search goes on with the
        // other candidates.
        if (!value || !codec::is_valid_utf8(*value)) continue;
        for (std::string_view relative : kProgramFilesBashPaths) candidates.push_back(fs::path(*value) / relative);
    }
    candidates.insert(candidates.end(), context.system_bash_candidates.begin(), context.system_bash_candidates.end());
    for (const fs::path& candidate : candidates) {
        // A bash outside the known layouts is still accepted; only its git_root stays empty then.
        if (is_regular_file_at(candidate)) return InstalledGitBash{candidate, git_root_of(candidate)};
    }
    return std::nullopt;
}

base::Result<DreaminaToolPaths> locate_dreamina_tools(const DreaminaContext& context) {
    std::vector<fs::path> cli_candidates;
    if (auto package = package_dir(context, "dreamina-cli")) push_unique_path(cli_candidates, *package / "bin");
    for (const fs::path& root : dreamina_resource_roots(context)) {
        push_unique_path(cli_candidates, root / "dreamina-cli" / "bin");
    }
    DreaminaToolPaths tools;
    for (const fs::path& candidate : cli_candidates) {
        std::error_code error;
        // Requiring dreamina.exe as well keeps an empty bin folder from hiding a complete copy
        // further down the list.
        if (file::is_directory(candidate, error) && is_regular_file_at(candidate / "dreamina.exe")) {
            tools.packaged_cli_dir = candidate;
            break;
        }
    }

    // The root is the package folder itself, with no need for git_root_of, because first_git_bash
    // looks at fixed paths right below it.
    if (auto package = package_dir(context, "portable-git")) {
        if (auto bash = first_git_bash(*package)) {
            tools.bash_path = *bash;
            tools.git_root = *package;
            tools.git_source = DreaminaGitSource::Bundled;
            return tools;
        }
    }
    for (const fs::path& root : dreamina_resource_roots(context)) {
        const fs::path git = root / "portable-git";
        if (auto bash = first_git_bash(git)) {
            tools.bash_path = *bash;
            tools.git_root = git;
            tools.git_source = DreaminaGitSource::Bundled;
            return tools;
        }
    }
    auto installed = find_installed_git_bash(context);
    // The only failure of this function; it discards a packaged tool found above, since no command
    // can run without bash.
    if (!installed) return std::unexpected(std::string(kGitBashMissingMessage));
    tools.bash_path = installed->bash_path;
    tools.git_root = installed->git_root;
    tools.git_source = DreaminaGitSource::System;
    return tools;
}

}  // namespace quorvane::dreamina
