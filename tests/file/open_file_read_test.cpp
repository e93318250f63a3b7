// Reads of files already open, the capped read of a named file and the
// streamed digest: none waits on a FIFO or runs on with a device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file/file_digest.hpp"
#include "file/regular_file_read.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

FileDescriptor open_for_reading(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The cap is a limit on what is held, so a device that never ends stops one
// piece past it.
TEST(ReadDescriptor, CapsWhatItHolds) {
    test::TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t cap;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"under the cap", dir / "ten", 64, "0123456789"},
        {"at the cap", dir / "ten", 10, "0123456789"},
        {"over the cap", dir / "ten", 9, std::nullopt},
        {"a device without end", "/dev/zero", 1 << 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDescriptor fd = open_for_reading(c.path);
        ASSERT_GE(fd.get(), 0);
        auto read = read_descriptor(fd.get(), c.cap);
        if (c.bytes) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *c.bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().step, FileStep::TooLarge);
            EXPECT_EQ(read.error().error_number, EFBIG);
        }
    }
    // From the read position on, not from the start.
    FileDescriptor fd = open_for_reading(dir / "ten");
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    EXPECT_EQ(read_descriptor(fd.get(), 64), "456789");
}

// A named settings file: a link to a regular file is followed, a FIFO, a
// device or a link to either is refused before any read.
TEST(ReadFileBytes, RefusesFifosAndDevicesAndKeepsTheCap) {
    test::TempDir dir;
    test::write_file(dir / "settings.json", "{}");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "settings.json", dir / "link");
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink("/dev/zero", dir / "link-to-zero");

    EXPECT_EQ(read_file_bytes(dir / "settings.json", 64), "{}");
    EXPECT_EQ(read_file_bytes(dir / "link", 64), "{}");
    for (const char* name : {"fifo", "link-to-fifo", "link-to-zero"}) {
        SCOPED_TRACE(name);
        auto read = read_file_bytes(dir / name, 64);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().step, FileStep::NotRegularFile);
        EXPECT_EQ(read.error().text(), "not a regular file");
    }
    auto big = read_file_bytes(dir / "settings.json", 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().step, FileStep::TooLarge);
}

TEST(FileDigest, HashesCopiesAndCaps) {
    test::TempDir dir;
    test::write_file(dir / "abc", "abc");
    auto digest = sha256_of_file(dir / "abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size, 3u);
    EXPECT_EQ(digest->sha256_hex, kAbcSha256);

    // The copy gets every byte the digest saw.
    FileDescriptor copy(::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    FileDescriptor source = open_for_reading(dir / "abc");
    auto copied = sha256_of_descriptor(source.get(), {.copy_to = copy.get()});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->sha256_hex, kAbcSha256);
    EXPECT_EQ(test::read_file(dir / "copy"), "abc");

    auto capped = sha256_of_file(dir / "abc", {}, {.max_bytes = 2});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().step, FileStep::TooLarge);

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = sha256_of_file(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().step, FileStep::NotRegularFile);
    FileDescriptor zero = open_for_reading("/dev/zero");
    auto endless = sha256_of_descriptor(zero.get(), {.max_bytes = 1 << 20});
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().step, FileStep::TooLarge);
}

}  // namespace
}  // namespace quorvane::file
