#pragma once
// Which mounted file system a path lies on, told from the mount table alone:
// nothing on the path is looked up, so a file system that stopped answering
// (a network share that went away) cannot hold the one who asks. Work that
// may wait on a file can then be counted against its file system before it
// starts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::file {

// The device number (as st_dev gives it) of the mount whose point is the
// longest leading part of `absolute`, taken lexically ("." and ".." by
// name; a link on the way is not followed, so a path through a link to
// another mount counts as the link's own mount). Of mounts stacked on one
// point, the last. 0 when the table cannot be read or names no mount.
[[nodiscard]] std::uint64_t mount_device_of(const std::filesystem::path& absolute);

// The same, against the text of a mountinfo table.
[[nodiscard]] std::uint64_t mount_device_in(std::string_view mountinfo, const std::filesystem::path& absolute);

// The mount a path lies on: its device number and its mount point (as the
// table writes it, unescaped). Device 0 and no point when none is known.
struct MountOf {
    std::uint64_t device = 0;
    std::string point;
};

// A mount table read once and asked about many paths (a walk asks before
// each of its steps).
class MountTable {
public:
    MountTable() = default;  // names no mount
    explicit MountTable(std::string_view mountinfo);
    // This process's table; empty when it cannot be read.
    [[nodiscard]] static MountTable read();
    // As `mount_device_of`, against this table.
    [[nodiscard]] std::uint64_t device_of(const std::filesystem::path& absolute) const;
    // The mount itself, found the same way.
    [[nodiscard]] MountOf mount_of(const std::filesystem::path& absolute) const;

private:
    struct Mount {
        std::string point;
        std::uint64_t device = 0;
    };
    std::vector<Mount> mounts_;  // in the table's order
};

// The mount `path` lies on in this process's table, found as `device_of`
// does; a relative path is taken against the working folder by its text.
// The table is read once and again only after the kernel says it changed,
// and reading it asks no file system (procfs answers from memory), so this
// may be asked anywhere, a fiber's carrier included.
[[nodiscard]] MountOf current_mount_of(const std::filesystem::path& path);

}  // namespace quorvane::file
