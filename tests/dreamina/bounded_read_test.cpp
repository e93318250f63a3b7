#include "dreamina/run/bounded_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dreamina_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

TEST(DreaminaReadTextFileBounded, MissingEmptyAndInvalidBytes) {
    test::TempDir dir;
    EXPECT_FALSE(read_text_file_bounded(dir / "missing"));
    make_file(dir / "empty", "");
    EXPECT_EQ(read_text_file_bounded(dir / "empty"), "");
    make_file(dir / "bad",
              "a\xff"
              "b\xc3");
    EXPECT_EQ(read_text_file_bounded(dir / "bad"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_FALSE(read_text_file_bounded(dir.path()));
}

// A FIFO never holds the read; a file over the limit counts as unreadable.
TEST(DreaminaReadFileBounded, FifoAndLimit) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_file_bounded(dir / "fifo").bytes);
    make_file(dir / "five", "12345");
    EXPECT_EQ(read_file_bounded(dir / "five", 5).bytes, "12345");
    const BoundedRead over = read_file_bounded(dir / "five", 4);
    EXPECT_FALSE(over.bytes);
    EXPECT_EQ(over.error_number, EFBIG);
    EXPECT_EQ(read_file_bounded(dir / "missing").error_number, ENOENT);
}

}  // namespace
}  // namespace quorvane::dreamina
