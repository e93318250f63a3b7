// copy_file_durably: the source is read as any named file is (nothing that
// blocks, nothing but a regular file, a final link only when asked), and the
// target is replaced whole, never written through a link.
#include "file/file_copy.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The copy, or the end of the test binary when it blocks.
FileResult<void> bounded_copy(const fs::path& from, const fs::path& to, const RegularFileReadOptions& source = {}) {
    auto running = std::async(std::launch::async, [&] { return copy_file_durably(from, to, source); });
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "copy of %s blocked\n", from.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return running.get();
}

TEST(FileCopy, CopiesWholeWithTheSourcesModeAndReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    const fs::path from = dir / "tool";
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    test::write_file(from, content);
    fs::permissions(from, fs::perms(0750));

    // A new target, then an old one of other bytes and mode.
    const fs::path fresh = dir / "sub" / "fresh";
    ASSERT_TRUE(bounded_copy(from, fresh));
    EXPECT_EQ(test::read_file(fresh), content);
    EXPECT_EQ(mode_of(fresh), 0750u);
    test::write_file(dir / "old", "old bytes");
    fs::permissions(dir / "old", fs::perms(0600));
    ASSERT_TRUE(bounded_copy(from, dir / "old"));
    EXPECT_EQ(test::read_file(dir / "old"), content);
    EXPECT_EQ(mode_of(dir / "old"), 0750u);

    // A link as the target is replaced; the file it led to is untouched.
    test::write_file(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "linked");
    ASSERT_TRUE(bounded_copy(from, dir / "linked"));
    EXPECT_FALSE(fs::is_symlink(dir / "linked"));
    EXPECT_EQ(test::read_file(dir / "linked"), content);
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");

    // No temporary is left beside the targets.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(FileCopy, ASourceThatIsNoRegularFileIsRefusedAtOnceAndTheTargetKept) {
    test::TempDir dir;
    test::write_file(dir / "real", "real bytes");
    struct Case {
        std::string name;
        std::function<fs::path()> source;
        RegularFileReadOptions options;
        FileStep step;
        int error_number;
    };
    const Case cases[] = {
        {"FIFO",
         [&] {
             EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             return dir / "fifo";
         },
         {},
         FileStep::NotRegularFile,
         0},
        {"link to a device, links followed",
         [&] {
             fs::create_symlink("/dev/zero", dir / "zero");
             return dir / "zero";
         },
         {.refuse_final_link = false},
         FileStep::NotRegularFile,
         0},
        {"link to a regular file, links refused",
         [&] {
             fs::create_symlink(dir / "real", dir / "link");
             return dir / "link";
         },
         {},
         FileStep::NotRegularFile,
         ELOOP},
        {"folder", [&] { return dir.path(); }, {}, FileStep::Open, EISDIR},
        {"missing", [&] { return dir / "missing"; }, {}, FileStep::Open, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "target", "kept");
        auto copied = bounded_copy(c.source(), dir / "target", c.options);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().step, c.step);
        EXPECT_EQ(copied.error().error_number, c.error_number);
        EXPECT_EQ(test::read_file(dir / "target"), "kept");
    }
    // The same link, followed when asked.
    ASSERT_TRUE(bounded_copy(dir / "link", dir / "target", {.refuse_final_link = false}));
    EXPECT_EQ(test::read_file(dir / "target"), "real bytes");
}

}  // namespace
}  // namespace quorvane::file
