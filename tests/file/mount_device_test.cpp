#include "file/mount_device.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvane::file::mount_device_test {
namespace {

constexpr std::string_view kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /proc rw - proc proc rw\n"
    "40 22 8:17 / /home rw - ext4 /dev/sdb1 rw\n"
    "41 40 0:50 / /home/u/share rw - fuse.sshfs host: rw\n"
    "42 40 0:51 / /home/u/my\\040share rw - fuse.sshfs host: rw\n"
    "43 41 0:52 / /home/u/share rw - nfs host:/x rw\n"  // stacked on the point above: covers it
    "malformed line\n"
    "44 22 9:9 / relative rw - ext4 /dev/x rw\n";

TEST(MountDevice, ThePathsOwnMountIsTheLongestPointByName) {
    struct Case {
        const char* path;
        std::uint64_t device;
    } const cases[] = {
        {"/", makedev(8, 1)},
        {"/etc/passwd", makedev(8, 1)},
        {"/home", makedev(8, 17)},
        {"/home/u/file", makedev(8, 17)},
        // A name that only starts like a mount point lies beside it.
        {"/home/u/shared/x", makedev(8, 17)},
        {"/home/u/share", makedev(0, 52)},
        {"/home/u/share/", makedev(0, 52)},
        {"/home/u/share/a/b.png", makedev(0, 52)},
        {"/home/u/my share/a.png", makedev(0, 51)},
        // Taken by name: ".." climbs out of the share before any lookup.
        {"/home/u/share/../file", makedev(8, 17)},
        {"/home/u/./share/x", makedev(0, 52)},
    };
    for (const auto& c : cases) EXPECT_EQ(mount_device_in(kTable, c.path), c.device) << c.path;
    EXPECT_EQ(mount_device_in("", "/x"), 0u);
}

// The mount itself, as the lanes of file work are chosen by it: nested
// mounts, a bind mount (the same device as its source under another point,
// so both names share one lane), ".." by name, and links never followed: a
// path is judged by its text alone, so a link inside /home pointing into the
// share counts as /home's (nothing is looked up to learn otherwise).
TEST(MountDevice, TheMountOfAPathIsFoundFromItsTextAlone) {
    constexpr std::string_view kBound =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /home rw - ext4 /dev/sdb1 rw\n"
        "41 40 0:60 / /home/u/share rw - fuse.sshfs host: rw\n"
        "50 41 0:61 / /home/u/share/inner rw - nfs host:/y rw\n"
        // The share's folder "photos" bound under /srv: the same device.
        "51 22 0:60 /photos /srv/photos rw - fuse.sshfs host: rw\n";
    struct Case {
        const char* path;
        const char* point;
        std::uint64_t device;
    } const cases[] = {
        {"/home/u/share/a.png", "/home/u/share", makedev(0, 60)},
        {"/home/u/share/inner", "/home/u/share/inner", makedev(0, 61)},
        {"/home/u/share/inner/deep/b.png", "/home/u/share/inner", makedev(0, 61)},
        {"/home/u/share/inner/../c.png", "/home/u/share", makedev(0, 60)},
        {"/home/u/share/../../u/share/inner/x", "/home/u/share/inner", makedev(0, 61)},
        {"/home/u/share/inner/../../other", "/home", makedev(8, 17)},
        // ".." above the root stays at the root.
        {"/../../home/u/share/x", "/home/u/share", makedev(0, 60)},
        {"/srv/photos/d.png", "/srv/photos", makedev(0, 60)},
        {"/srv/photosx/d.png", "/", makedev(8, 1)},
        // A link named "/home/u/link-to-share" is not followed.
        {"/home/u/link-to-share/a.png", "/home", makedev(8, 17)},
        {"//home//u//share///a.png", "/home/u/share", makedev(0, 60)},
    };
    const MountTable table(kBound);
    for (const auto& c : cases) {
        const MountOf mount = table.mount_of(c.path);
        EXPECT_EQ(mount.point, c.point) << c.path;
        EXPECT_EQ(mount.device, c.device) << c.path;
    }
    EXPECT_EQ(MountTable().mount_of("/x").device, 0u);
    EXPECT_TRUE(MountTable().mount_of("/x").point.empty());
}

TEST(MountDevice, MatchesWhatStatSaysOnThisMachine) {
    struct stat info {};
    ASSERT_EQ(::stat("/proc/self", &info), 0);
    EXPECT_EQ(mount_device_of("/proc/self/status"), static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(current_mount_of("/proc/self/status").device, static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(current_mount_of("/proc/self/status").point, "/proc");
}

}  // namespace
}  // namespace quorvane::file::mount_device_test
