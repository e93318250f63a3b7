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

TEST(MountDevice, MatchesWhatStatSaysOnThisMachine) {
    struct stat info {};
    ASSERT_EQ(::stat("/proc/self", &info), 0);
    EXPECT_EQ(mount_device_of("/proc/self/status"), static_cast<std::uint64_t>(info.st_dev));
}

}  // namespace
}  // namespace quorvane::file::mount_device_test
