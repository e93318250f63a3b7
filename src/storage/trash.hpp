#pragma once
// The desktop trash (freedesktop.org Trash): the home trash under the data
// folder, or $topdir/.Trash-$uid for entries on another file system.
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvane::storage {

// Moves an existing file or folder to the trash with its .trashinfo record.
// Error: "Failed to move <path> to Recycle Bin: " + the cause.
[[nodiscard]] base::Status move_path_to_trash(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `folder_fd`, which
// `path` names in the record and in messages: the entry is moved from that
// folder, whatever its path leads to now.
[[nodiscard]] base::Status move_entry_to_trash_at(int folder_fd, const std::string& name,
                                                  const std::filesystem::path& path);

}  // namespace quorvane::storage
