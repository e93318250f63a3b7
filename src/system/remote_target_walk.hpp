#pragma once
// Walks a download's relative target from the remote resource folder one
// folder at a time without following a link, so a link planted below
// "remote-resources" can never send a download or a removal elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "file/file_ops.hpp"

namespace quorvane::system {

inline constexpr std::string_view kTargetThroughLink = "Remote resource target path passes through a symbolic link.";

// The folder that holds the target's last name, open, and that name.
struct OpenedTarget {
    file::FileDescriptor parent;
    std::string name;
};

// Opens root/"downloads"/`relative` up to its last name, making missing
// folders (a failure is `create_prefix` and the system's text). A link
// anywhere on the way, the last name included, is refused.
[[nodiscard]] base::Result<OpenedTarget> create_download_target(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative,
                                                                std::string_view create_prefix);
// The same without making folders: none when a folder on the way is missing
// or cannot be opened.
[[nodiscard]] base::Result<std::optional<OpenedTarget>> find_download_target(const std::filesystem::path& root,
                                                                             const std::filesystem::path& relative);

// Removes `name` in `dir_fd` with everything below it, never following a
// link inside it; the errno of the first failure, 0 on success.
int remove_tree_at(int dir_fd, const std::string& name);

}  // namespace quorvane::system
