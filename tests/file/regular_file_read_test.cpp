/*
 * Runs read_regular_file on real entries: plain files in a temporary folder, one under /proc, a
 * FIFO, a folder and a link. A success is compared by its bytes, a failure by the step it names
 * and, where one is checked, its errno. Each test that needs a folder makes its own, so no entry
 * carries over.
 */
#include "file/regular_file_read.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    // The stream dies at the end of the statement, which flushes and closes it, so the bytes are
    // in the file before a read starts.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The cap either refuses a longer file or, asked for a prefix, cuts it.
TEST(RegularFileRead, CapRefusesOrKeepsThePrefix) {
    test::TempDir dir;
    write_file(dir.path() / "ten", "0123456789");
    struct Case {
        const char* name;
        RegularFileReadOptions options;
        // No value means the read must be refused. A prefix cap of 0 is a success without bytes,
        // so the two need telling apart.
        std::optional<std::string> bytes;
    };
    // The cap is inclusive: ten bytes pass under 10 and fail under 9.
    const Case cases[] = {
        {"no cap", {}, "0123456789"},
        {"cap at the size", {.max_bytes = 10}, "0123456789"},
        {"cap below the size", {.max_bytes = 9}, std::nullopt},
        {"prefix below the size", {.max_bytes = 4, .keep_prefix = true}, "0123"},
        {"prefix over the size", {.max_bytes = 64, .keep_prefix = true}, "0123456789"},
        {"empty prefix", {.max_bytes = 0, .keep_prefix = true}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_regular_file(dir.path() / "ten", c.options);
        if (c.bytes) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *c.bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().step, FileStep::TooLarge);
        EXPECT_EQ(read.error().error_number, EFBIG);
    }
}

// Files under /proc report size 0 and still hold bytes.
TEST(RegularFileRead, ReadsAProcFileToItsEnd) {
    auto stat = read_regular_file("/proc/self/stat", {.refuse_final_link = false});
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->find(") "), std::string::npos);
    auto head = read_regular_file("/proc/self/stat", {.refuse_final_link = false, .max_bytes = 3, .keep_prefix = true});
    ASSERT_TRUE(head);
    // The line opens with the process id, the same in both reads, while later fields may change
    // between them; so only the first three bytes are compared.
    EXPECT_EQ(*head, stat->substr(0, 3));
}

// A FIFO, a folder and a final link each fail at once, without blocking.
TEST(RegularFileRead, RefusesWhatIsNoRegularFile) {
    test::TempDir dir;
    write_file(dir.path() / "file", "x");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");

    // Nobody opens the write end, so a plain blocking open for reading would hang the test here.
    auto fifo = read_regular_file(dir.path() / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().step, FileStep::NotRegularFile);
    auto folder = read_regular_file(dir.path() / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().step, FileStep::Open);
    EXPECT_EQ(folder.error().error_number, EISDIR);
    auto link = read_regular_file(dir.path() / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().step, FileStep::NotRegularFile);
    EXPECT_EQ(link.error().error_number, ELOOP);
    EXPECT_EQ(read_regular_file(dir.path() / "link", {.refuse_final_link = false}), "x");
}

}  // namespace
}  // namespace quorvane::file
