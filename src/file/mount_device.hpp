#pragma once
// Which mounted file system a path lies on, told from the mount table alone:
// nothing on the path is looked up, so a file system that stopped answering
// (a network share that went away) cannot hold the one who asks. Work that
// may wait on a file can then be counted against its file system before it
// starts.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvane::file {

// The device number (as st_dev gives it) of the mount whose point is the
// longest leading part of `absolute`, taken lexically ("." and ".." by
// name; a link on the way is not followed, so a path through a link to
// another mount counts as the link's own mount). Of mounts stacked on one
// point, the last. 0 when the table cannot be read or names no mount.
[[nodiscard]] std::uint64_t mount_device_of(const std::filesystem::path& absolute);

// The same, against the text of a mountinfo table.
[[nodiscard]] std::uint64_t mount_device_in(std::string_view mountinfo, const std::filesystem::path& absolute);

}  // namespace quorvane::file
